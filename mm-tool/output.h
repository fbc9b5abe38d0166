#pragma once

#include "mm-tool/commands.h"

#include <QJsonObject>
#include <QString>

// How mm-tool presents an outcome: text for people, or one JSON object.
namespace output {

// The JSON report's layout version; raised when a member changes meaning.
// 2: verify's `match` is null when the check could not be done; `result` and
// `messages` added.
// 3: verify's result and field status may be accepted; since, changed and
// acceptances added.
inline constexpr int FORMAT_VERSION = 3;

// The whole report of one run.
QJsonObject json_report(const commands::Options& options, const commands::Outcome& outcome);

// `text` on standard output, as UTF-8.
void print(const QString& text);
// The outcome as asked for: the JSON report, the text, or nothing when a
// journal entry says it.
void present(const commands::Options& options, const commands::Outcome& outcome);

// The text for people on standard output (records byte for byte), and the
// diagnostics on standard error.
void print_text(const commands::Options& options, const commands::Outcome& outcome);
void print_json(const QJsonObject& report, bool compact = false);
// The report on one line, as the journal and the kept report hold it.
QByteArray compact(const QJsonObject& report);

// A usage error: one line and where to find help, or the JSON report.
void print_usage_error(const commands::Options& options, const QString& message);

} // namespace output
