#include "mm-tool/monitoring.h"

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "mm-tool/notify.h"
#include "mm-tool/output.h"
#include "report/history.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace monitoring {

namespace {

// The journal entries of the daily check share this id, so that they can be
// found whatever their text (journalctl MESSAGE_ID=...).
const char* const MESSAGE_ID = "3a8a483258a1476b9242ac201002174b";

// Where journald takes native entries.
const char* const JOURNAL_SOCKET = "/run/systemd/journal/socket";

// The largest report a journal entry carries whole, well within what
// journald takes in one field.
constexpr qsizetype MAX_JOURNAL_REPORT = 64 * 1024;

// A label value in the exposition format: backslash, quote and line feed
// escaped.
QString label(const QString& value) {
    QString out = value;
    out.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\""));
    return out.replace(u'\n', QLatin1String("\\n"));
}

// A journal MESSAGE stays one readable line, whatever it names.
QString bounded_line(const QString& line) {
    return line.size() <= 4 * commands::MAX_ERROR_TEXT
               ? line
               : line.left(4 * commands::MAX_ERROR_TEXT) + QStringLiteral("...");
}

QString summary(const commands::Outcome& outcome) {
    const report::Result result = report::result_of(outcome.status);
    QString line = QStringLiteral("Hardware check: ") + report::result_name(result);
    if (result == report::Result::mismatch)
        line += QStringLiteral(" in ") + unmatched_fields(outcome).join(QStringLiteral(", "));
    if (result == report::Result::unreadable)
        line += QStringLiteral(": ") + commands::unreadable_reason(outcome);
    for (const acceptance::Use& use : outcome.acceptances)
        line += QStringLiteral("; ") + use.message;
    for (const QString& notice : outcome.notices)
        line += QStringLiteral("; ") + notice;
    for (const QString& failure : outcome.output_failures)
        line += QStringLiteral("; ") + failure;
    return text::escaped(line);
}

// A run that was killed while writing leaves its temporary file beside the
// output (".NAME.XXXXXX", as files::write_whole names them); the next run
// removes those old enough that no live run can still be writing them.
void remove_leftovers(const QStringList& outputs) {
    constexpr qint64 STALE_S = 600;
    for (const QString& output : outputs) {
        const QFileInfo target(output);
        const QRegularExpression temporary(QStringLiteral("^\\.%1\\.[A-Za-z0-9]{6}$")
                                               .arg(QRegularExpression::escape(target.fileName())));
        QDir folder = target.absoluteDir();
        for (const QFileInfo& file : folder.entryInfoList(
                 {QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks))
            if (temporary.match(file.fileName()).hasMatch() && file.ownerId() == ::geteuid() &&
                file.lastModified().secsTo(QDateTime::currentDateTimeUtc()) > STALE_S)
                QFile::remove(file.filePath());
    }
}

// Removes the file at `path` without following a link in its place.
void remove_stale(const QString& path) {
    const QFileInfo file(path);
    const Fd folder(::open(QFile::encodeName(file.absolutePath()).constData(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid())
        ::unlinkat(folder.get(), QFile::encodeName(file.fileName()).constData(), 0);
}

// The service this process runs in, from its control group; empty outside
// one.
QString own_service() {
    QFile cgroups(QStringLiteral("/proc/self/cgroup"));
    if (!cgroups.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : cgroups.readAll().split('\n')) {
        const QString unit = QString::fromUtf8(line.mid(line.lastIndexOf('/') + 1));
        if (unit.endsWith(QLatin1String(".service")))
            return unit;
    }
    return {};
}

} // namespace

QStringList unmatched_fields(const commands::Outcome& outcome) {
    QStringList keys;
    if (outcome.report)
        for (const check_configuration::FieldResult& f : outcome.report->fields)
            if (report::field_status(f) != report::FieldStatus::match &&
                report::field_status(f) != report::FieldStatus::accepted)
                keys << f.key;
    return keys;
}

QByteArray metrics(const commands::Outcome& outcome, const QDateTime& end) {
    const QString result = report::result_name(report::result_of(outcome.status));
    QString out;
    const auto family = [&](const char* name, const char* help) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n")
                   .arg(QLatin1String(name), QLatin1String(help));
    };
    family("mm_check_result", "Result of the last hardware check: 1 for the result it had.");
    for (const auto& each : report::RESULTS)
        out += QStringLiteral("mm_check_result{result=\"%1\"} %2\n")
                   .arg(QLatin1String(each.name))
                   .arg(result == QLatin1String(each.name) ? 1 : 0);
    // Only what was compared: a check that could not be done has no fields.
    if (outcome.report) {
        family("mm_check_field_match",
               "Whether the field matched the marking module's record in the last check.");
        for (const check_configuration::FieldResult& f : outcome.report->fields)
            out += QStringLiteral("mm_check_field_match{field=\"%1\"} %2\n")
                       .arg(label(f.key))
                       .arg(report::field_status(f) == report::FieldStatus::match ? 1 : 0);
    }
    if (outcome.since) {
        family("mm_check_result_since_timestamp_seconds",
               "Since when the last check's result and values have been seen, in Unix time.");
        out += QStringLiteral("mm_check_result_since_timestamp_seconds %1\n")
                   .arg(QDateTime::fromString(*outcome.since, Qt::ISODate).toSecsSinceEpoch());
    }
    family("mm_check_exit_status", "Exit status of the last check (see mm-tool(8)).");
    out += QStringLiteral("mm_check_exit_status %1\n").arg(outcome.status);
    family("mm_check_last_run_timestamp_seconds", "When the last check ended, in Unix time.");
    out += QStringLiteral("mm_check_last_run_timestamp_seconds %1\n")
               .arg(QString::number(end.toMSecsSinceEpoch() / 1000.0, 'f', 3));
    family("mm_check_run_duration_seconds", "How long the last check took.");
    out += QStringLiteral("mm_check_run_duration_seconds %1\n")
               .arg(QString::number(outcome.duration_s, 'f', 3));
    return out.toUtf8();
}

void send_to_journal(const commands::Outcome& outcome, const QByteArray& compact_report) {
    const report::Result result = report::result_of(outcome.status);
    // A broken output is an error whatever the hardware: the administrator
    // has to mend it.
    const int priority = result == report::Result::unreadable || !outcome.output_failures.isEmpty()
                             ? LOG_ERR
                         : result == report::Result::mismatch ? LOG_WARNING
                                                              : LOG_INFO;
    QList<QByteArray> fields = {
        "MESSAGE=" + bounded_line(summary(outcome)).toUtf8(),
        "PRIORITY=" + QByteArray::number(priority),
        QByteArray("MESSAGE_ID=") + MESSAGE_ID,
        "SYSLOG_IDENTIFIER=mm-check-verify",
        "MM_CHECK_RESULT=" + report::result_name(result).toUtf8(),
        "MM_CHECK_EXIT_STATUS=" + QByteArray::number(outcome.status),
        "MM_CHECK_FIELDS=" + unmatched_fields(outcome).join(u',').toUtf8(),
    };
    // journalctl MM_CHECK_CHANGED=1 lists the runs that changed something.
    if (outcome.since)
        fields << "MM_CHECK_SINCE=" + outcome.since->toUtf8()
               << "MM_CHECK_CHANGED=" + QByteArray(*outcome.changed ? "1" : "0");
    QStringList accepted;
    for (const acceptance::Use& use : outcome.acceptances)
        if (use.state == acceptance::State::used)
            accepted << QStringLiteral("%1 (%2, until %3)")
                            .arg(use.acceptance.field, use.acceptance.reason,
                                 use.acceptance.until.toString(Qt::ISODate));
    if (!accepted.isEmpty())
        fields << "MM_CHECK_ACCEPTED=" +
                      text::escaped(accepted.join(QStringLiteral("; "))).toUtf8();
    // Vendors' stand-ins among the values: a record made from them names no
    // particular part, which a fleet's administrator wants to find.
    QStringList placeholders;
    for (const check_configuration::Placeholder& p : outcome.placeholders)
        placeholders << p.key + QStringLiteral(": ") + p.value;
    if (!placeholders.isEmpty())
        fields << "MM_CHECK_PLACEHOLDERS=" +
                      text::escaped(placeholders.join(QStringLiteral("; "))).toUtf8();
    // Bounded texts keep a report far below this; should one still exceed it,
    // the entry points to the kept report rather than go over journald's limits.
    if (compact_report.size() <= MAX_JOURNAL_REPORT)
        fields.append("MM_CHECK_REPORT=" + compact_report);
    else
        fields.append("MM_CHECK_REPORT_OMITTED=the report has " +
                      QByteArray::number(compact_report.size()) + " bytes, more than " +
                      QByteArray::number(MAX_JOURNAL_REPORT));
    // The entry is sent just before the process ends, often too soon for
    // journald to find the sender's unit; named as a root daemon names the
    // unit it speaks of, it is still among journalctl -u's.
    const QString service = own_service();
    if (!service.isEmpty())
        fields.append("OBJECT_SYSTEMD_UNIT=" + service.toUtf8());
    send_entry(fields);
}

void send_entry(const QList<QByteArray>& fields) {
    // Without journald the library drops an entry and reports success; a
    // check that nobody hears of must fail instead.
    struct stat socket_node {};
    if (::stat(JOURNAL_SOCKET, &socket_node) != 0 || !S_ISSOCK(socket_node.st_mode))
        throw std::runtime_error(QStringLiteral("Cannot write to the journal: %1 is no socket "
                                                "(journald is not running)")
                                     .arg(QLatin1String(JOURNAL_SOCKET))
                                     .toStdString());
    QList<iovec> entry;
    for (const QByteArray& field : fields)
        entry.append({const_cast<char*>(field.constData()), size_t(field.size())});
    const int error = sd_journal_sendv(entry.constData(), int(entry.size()));
    if (error < 0)
        throw std::runtime_error(QStringLiteral("Cannot write to the journal: %1")
                                     .arg(QString::fromLocal8Bit(std::strerror(-error)))
                                     .toStdString());
}

// The metrics, the kept report and the journal entry of a verify, each
// attempted on its own: one that cannot be written stops none of the others
// and leaves the result as the check found it, but is named in those written
// after it and on standard error, and sets the OUTPUT bit of the exit status.
void deliver(const commands::Options& options, commands::Outcome& outcome) {
    const auto attempt = [&](const QString& what, const std::function<void()>& write) {
        try {
            write();
        } catch (const std::exception& e) {
            outcome.status |= report::OUTPUT;
            outcome.output_failures
                << QStringLiteral("%1 could not be written: %2")
                       .arg(what, commands::bounded(QString::fromUtf8(e.what())));
            std::fprintf(stderr, "mm-tool: %s\n",
                         text::escaped(outcome.output_failures.last()).toUtf8().constData());
        }
    };
    // A kept report carries its story: since when its result and values have
    // been seen, and whether this run changed anything.
    const QString story_path = history::beside(options.save_report);
    history::Story story;
    std::optional<history::Entry> change;
    std::optional<events::Event> event;
    if (!options.save_report.isEmpty()) {
        remove_leftovers({options.save_report, story_path});
        story = history::read(story_path);
        const std::optional<report::Report> kept = history::previous_report(options.save_report);
        const report::Report current = output::report_of(options, outcome);
        const history::Decision decision = history::decide(kept, story, current);
        change = decision.entry;
        event = events::decide(change, kept, current);
        outcome.changed = change.has_value();
        outcome.since = decision.since;
    }
    if (!options.textfile.isEmpty())
        attempt(QStringLiteral("the metrics"), [&] {
            remove_leftovers({options.textfile});
            try {
                files::write_whole(options.textfile, metrics(outcome, outcome.time), 0644);
            } catch (const std::exception&) {
                // Metrics that cannot be replaced would go on presenting an
                // older result as the current one; none at all is visible.
                remove_stale(options.textfile);
                throw;
            }
        });
    // The history before the kept report: should the report then fail, the
    // next run finds the change in the history and adds it no second time.
    if (change || !story.error.isEmpty())
        attempt(QStringLiteral("the history"), [&] {
            const QString moved = history::write(story_path, story, change, outcome.time);
            if (!moved.isEmpty())
                outcome.notices << QStringLiteral("the history %1 could not be read (%2): it was "
                                                  "moved aside to %3 and a new one started")
                                       .arg(story_path, story.error, moved);
        });
    // Serial numbers are root's (the kernel keeps them root-only): the
    // report is for root and the adm group.
    std::optional<QString> report_failure;
    if (!options.save_report.isEmpty()) {
        const qsizetype failed = outcome.output_failures.size();
        attempt(QStringLiteral("the kept report"), [&] {
            files::write_whole(options.save_report,
                               report::compact(output::report_of(options, outcome)) + '\n', 0640,
                               "adm");
        });
        if (outcome.output_failures.size() > failed)
            report_failure = outcome.output_failures.last();
    }
    if (options.notify)
        attempt(QStringLiteral("the event for the hooks"), [&] {
            if (event)
                event->report = output::report_of(options, outcome);
            notify::after_check(notify::beside(options.save_report), event, outcome.warnings);
        });
    if (options.journal)
        attempt(QStringLiteral("the journal entry"), [&] {
            send_to_journal(outcome, report::compact(output::report_of(options, outcome)));
        });
    // Last, so that it knows every output's fate.
    if (!options.attempt.isEmpty())
        attempt(QStringLiteral("the record of this attempt"), [&] {
            if (options.save_report.isEmpty())
                report_failure = QStringLiteral("no report was to be kept");
            const report::Attempt record{outcome.time, report::result_of(outcome.status),
                                         report_failure, outcome.output_failures};
            files::write_whole(options.attempt, report::compact(record) + '\n', 0640, "adm");
        });
}

int deliver_refusal(const commands::Options& options, const QString& why) {
    commands::Outcome outcome;
    outcome.status = report::USAGE;
    outcome.error = report::Error{QStringLiteral("usage"), why};
    outcome.time = QDateTime::currentDateTimeUtc();
    deliver(options, outcome);
    return outcome.status;
}

} // namespace monitoring
