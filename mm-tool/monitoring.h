#pragma once

#include "mm-tool/commands.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <sys/types.h>

// Where a daily check's finding reaches the alarms administrators already
// have: a kept report, node_exporter's textfile metrics and one journal
// entry (the status line, read from the kept report, is status_line's).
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

// Writes what a verify was asked to deliver (--textfile, --save-report with
// its history, --journal); each failure is named in the outcome and sets
// its OUTPUT bit.
void deliver(const commands::Options& options, commands::Outcome& outcome);

// Delivers a verify whose command line was refused for `why` as a check that
// could not be done (exit status 1, error "usage"); returns its exit status,
// the OUTPUT bit added when an output could not be written.
int deliver_refusal(const commands::Options& options, const QString& why);

} // namespace monitoring
