#pragma once

#include "mm-tool/commands.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <sys/types.h>

// Where a daily check's finding reaches the alarms administrators already
// have: a kept report, node_exporter's textfile metrics, one journal entry,
// and a status line for monitoring plugins.
namespace monitoring {

// The metrics of a verify in node_exporter's textfile format; `end` is when
// the run ended.
QByteArray metrics(const commands::Outcome& outcome, const QDateTime& end);

// One journal entry for a verify (priority by result, a fixed message id,
// fields MM_CHECK_*), over the journal's native protocol. Throws
// std::runtime_error when the journal does not take it.
void send_to_journal(const commands::Outcome& outcome, const QByteArray& compact_report);

// The keys of the fields that did not match, in the fields' order.
QStringList unmatched_fields(const commands::Outcome& outcome);

// Sends one entry of the given fields over the journal's native protocol;
// throws std::runtime_error when no journald takes it.
void send_entry(const QList<QByteArray>& fields);

// A monitoring plugin's answer from the last kept report: exit 0 OK, 2
// CRITICAL, 3 UNKNOWN, and one line of bounded length with the report's age
// as perfdata.
struct Status {
    int code;
    QString line;
};
Status status(const QString& report_path, int max_age_h, const QDateTime& now);
// UNKNOWN, for `why` (a usage error, say).
Status unknown(const QString& why, const QString& perfdata = {});

} // namespace monitoring
