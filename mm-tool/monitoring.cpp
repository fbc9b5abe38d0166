#include "mm-tool/monitoring.h"

#include "common/files.h"
#include "mm-tool/output.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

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
    const commands::Result result = commands::result_of(outcome.status);
    QString line = QStringLiteral("Hardware check: ") + commands::result_name(result);
    if (result == commands::Result::mismatch)
        line += QStringLiteral(" in ") + unmatched_fields(outcome).join(QStringLiteral(", "));
    if (result == commands::Result::unreadable)
        line += QStringLiteral(": ") + commands::unreadable_reason(outcome);
    for (const acceptance::Use& use : outcome.acceptances)
        line += QStringLiteral("; ") + use.message;
    for (const QString& failure : outcome.output_failures)
        line += QStringLiteral("; ") + failure;
    return output::escaped(line);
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

// The kept report is a few kilobytes; anything much larger is not one.
constexpr qint64 MAX_REPORT = 1024 * 1024;
// How far ahead of this computer's clock a report may be dated: clocks of
// one network differ by seconds, a wrong one by hours.
constexpr qint64 MAX_FUTURE_S = 300;
// Monitoring plugins show one line; a longer one is cut before its perfdata.
constexpr qsizetype MAX_STATUS_TEXT = 500;

// One plugin line: control characters escaped and "|", which would start
// the perfdata, too; cut to a bound; then the perfdata, when there is any.
Status answer(int code, const QString& text, const QString& perfdata) {
    QString line =
        output::escaped(QStringLiteral("MM-CHECK ") + text).replace(u'|', QLatin1String("\\x7c"));
    if (line.size() > MAX_STATUS_TEXT)
        line = line.left(MAX_STATUS_TEXT - 3) + QStringLiteral("...");
    return {code, perfdata.isEmpty() ? line : line + QStringLiteral(" | ") + perfdata};
}

QString age_text(qint64 seconds) {
    if (seconds < 3600)
        return QStringLiteral("%1 min ago").arg(std::max<qint64>(seconds, 0) / 60);
    return QStringLiteral("%1 h ago").arg(seconds / 3600);
}

} // namespace

QStringList unmatched_fields(const commands::Outcome& outcome) {
    QStringList keys;
    if (outcome.report)
        for (const check_configuration::FieldResult& f : outcome.report->fields)
            if (commands::field_status(f) != commands::FieldStatus::match &&
                commands::field_status(f) != commands::FieldStatus::accepted)
                keys << f.key;
    return keys;
}

QByteArray metrics(const commands::Outcome& outcome, const QDateTime& end) {
    const QString result = commands::result_name(commands::result_of(outcome.status));
    QString out;
    const auto family = [&](const char* name, const char* help) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n")
                   .arg(QLatin1String(name), QLatin1String(help));
    };
    family("mm_check_result", "Result of the last hardware check: 1 for the result it had.");
    for (const char* each : {"match", "mismatch", "unreadable", "accepted"})
        out += QStringLiteral("mm_check_result{result=\"%1\"} %2\n")
                   .arg(QLatin1String(each))
                   .arg(result == QLatin1String(each) ? 1 : 0);
    // Only what was compared: a check that could not be done has no fields.
    if (outcome.report) {
        family("mm_check_field_match",
               "Whether the field matched the marking module's record in the last check.");
        for (const check_configuration::FieldResult& f : outcome.report->fields)
            out += QStringLiteral("mm_check_field_match{field=\"%1\"} %2\n")
                       .arg(label(f.key))
                       .arg(commands::field_status(f) == commands::FieldStatus::match ? 1 : 0);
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
    const commands::Result result = commands::result_of(outcome.status);
    // A broken output is an error whatever the hardware: the administrator
    // has to mend it.
    const int priority =
        result == commands::Result::unreadable || !outcome.output_failures.isEmpty() ? LOG_ERR
        : result == commands::Result::mismatch                                       ? LOG_WARNING
                                                                                     : LOG_INFO;
    QList<QByteArray> fields = {
        "MESSAGE=" + bounded_line(summary(outcome)).toUtf8(),
        "PRIORITY=" + QByteArray::number(priority),
        QByteArray("MESSAGE_ID=") + MESSAGE_ID,
        "SYSLOG_IDENTIFIER=mm-check-verify",
        "MM_CHECK_RESULT=" + commands::result_name(result).toUtf8(),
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
                      output::escaped(accepted.join(QStringLiteral("; "))).toUtf8();
    // Vendors' stand-ins among the values: a record made from them names no
    // particular part, which a fleet's administrator wants to find.
    QStringList placeholders;
    for (const check_configuration::Placeholder& p : outcome.placeholders)
        placeholders << p.key + QStringLiteral(": ") + p.value;
    if (!placeholders.isEmpty())
        fields << "MM_CHECK_PLACEHOLDERS=" +
                      output::escaped(placeholders.join(QStringLiteral("; "))).toUtf8();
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

Status status(const QString& report_path, int max_age_h, const QDateTime& now) {
    QString error;
    const std::optional<QByteArray> content = files::read_small(report_path, MAX_REPORT, error);
    if (!content)
        return unknown(QStringLiteral("cannot read %1: %2").arg(report_path, error));
    const QJsonObject report = QJsonDocument::fromJson(*content).object();
    const QString result = report.value("result").toString();
    const QDateTime time = QDateTime::fromString(report.value("time").toString(), Qt::ISODate);
    if (report.value("command").toString() != QLatin1String("verify") || !time.isValid() ||
        !QStringList{"match", "mismatch", "unreadable", "accepted"}.contains(result))
        return unknown(QStringLiteral("%1 is not a report of mm-tool verify").arg(report_path));

    const qint64 age = time.secsTo(now);
    // A clock set back, or a report written with a wrong one, would otherwise
    // stay fresh for ever.
    if (age < -MAX_FUTURE_S)
        return unknown(QStringLiteral("the report is dated %1, %2 s ahead of this computer's clock")
                           .arg(time.toString(Qt::ISODate))
                           .arg(-age));
    const QString perfdata =
        QStringLiteral("age=%1s;;%2").arg(std::max<qint64>(age, 0)).arg(qint64(max_age_h) * 3600);
    const QString checked = QStringLiteral("checked ") + age_text(age);
    if (age > qint64(max_age_h) * 3600)
        return unknown(QStringLiteral("no check for more than %1 h: last %2, with result %3")
                           .arg(max_age_h)
                           .arg(checked, result),
                       perfdata);
    // "mismatch since 2026-12-01": how long it has been so, when known.
    const QString since_day = report.value("since").toString().left(10);
    const QString since = since_day.isEmpty() ? QString() : QStringLiteral(" since ") + since_day;
    if (result == QLatin1String("match"))
        return answer(0, QStringLiteral("OK - match, ") + checked, perfdata);
    if (result == QLatin1String("mismatch")) {
        QStringList fields;
        for (const QJsonValue& f : report.value("fields").toArray())
            if (!QStringList{"match", "accepted"}.contains(f.toObject().value("status").toString()))
                fields << f.toObject().value("key").toString();
        return answer(2,
                      QStringLiteral("CRITICAL - mismatch in %1%2, %3")
                          .arg(fields.join(QStringLiteral(", ")), since, checked),
                      perfdata);
    }
    if (result == QLatin1String("accepted")) {
        // Quiet while the acceptances hold; a warning once one nears its end,
        // so it is renewed or the record rewritten in time.
        QStringList used;
        bool ending = false;
        for (const QJsonValue& value : report.value("acceptances").toArray()) {
            const QJsonObject a = value.toObject();
            if (a.value("state").toString() != QLatin1String("used"))
                continue;
            const QDate until = QDate::fromString(a.value("until").toString(), Qt::ISODate);
            ending = ending || now.date().daysTo(until) < acceptance::WARNING_DAYS;
            used << QStringLiteral("%1 (%2, until %3)")
                        .arg(a.value("field").toString(), a.value("reason").toString(),
                             a.value("until").toString());
        }
        return answer(ending ? 1 : 0,
                      QStringLiteral("%1 - accepted%2: %3, %4")
                          .arg(ending ? QStringLiteral("WARNING") : QStringLiteral("OK"), since,
                               used.join(QStringLiteral("; ")), checked),
                      perfdata);
    }
    const QJsonArray messages = report.value("messages").toArray();
    const QString why = messages.isEmpty() ? QStringLiteral("no reason given")
                                           : messages.first().toObject().value("string").toString();
    return unknown(QStringLiteral("unreadable%1, %2: %3").arg(since, checked, why), perfdata);
}

Status unknown(const QString& why, const QString& perfdata) {
    return answer(3, QStringLiteral("UNKNOWN - ") + why, perfdata);
}

} // namespace monitoring
