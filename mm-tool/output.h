#pragma once

#include "mm-tool/commands.h"

#include <QJsonObject>
#include <QString>

// How mm-tool presents an outcome: text for people, or one JSON object.
namespace output {

// The whole report of one run.
report::Report report_of(const commands::Options& options, const commands::Outcome& outcome);

// `text` on standard output, as UTF-8.
void print(const QString& text);
// The outcome as asked for: the JSON report, the text, or nothing when a
// journal entry says it.
void present(const commands::Options& options, const commands::Outcome& outcome);

// The text for people on standard output (records byte for byte), and the
// diagnostics on standard error.
void print_text(const commands::Options& options, const commands::Outcome& outcome);
void print_json(const report::Report& report, bool compact);
// Any JSON object a command prints; compact: on one line.
void print_json(const QJsonObject& object, bool compact);

// A usage error: one line and where to find help, or the JSON report.
void print_usage_error(const commands::Options& options, const QString& message);

} // namespace output
