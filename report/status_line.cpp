#include "report/status_line.h"

#include "common/text.h"
#include "report/report.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <unistd.h>

namespace status_line {

namespace {

// How far ahead of this computer's clock a report may be dated: clocks of
// one network differ by seconds, a wrong one by hours.
constexpr qint64 MAX_FUTURE_S = 300;
// Monitoring plugins show one line; a longer one is cut before its perfdata.
constexpr qsizetype MAX_STATUS_TEXT = 500;

// One plugin line: control characters escaped and "|", which would start
// the perfdata, too; cut to a bound; then the perfdata, when there is any.
Status answer(int code, const QString& text, const QString& perfdata) {
    QString line =
        text::escaped(QStringLiteral("MM-CHECK ") + text).replace(u'|', QLatin1String("\\x7c"));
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

Status status(const QString& report_path, const QString& attempt_path, int max_age_h,
              const QDateTime& now) {
    QString error;
    const std::optional<report::Report> report = report::read_kept(report_path, error);
    if (!report) {
        // Who is refused the report is told where its readers are.
        if (::access(QFile::encodeName(report_path).constData(), R_OK) != 0 && errno == EACCES)
            error += QStringLiteral(" (the report is for root and the group adm: run status as "
                                    "a member of adm)");
        return unknown(error);
    }
    const QString result = report::result_name(report->result);
    const qint64 age = report->time.secsTo(now);
    // A clock set back, or a report written with a wrong one, would otherwise
    // stay fresh for ever.
    if (age < -MAX_FUTURE_S)
        return unknown(QStringLiteral("the report is dated %1, %2 s ahead of this computer's clock")
                           .arg(report->time.toUTC().toString(Qt::ISODate))
                           .arg(-age));
    const QString perfdata =
        QStringLiteral("age=%1s;;%2").arg(std::max<qint64>(age, 0)).arg(qint64(max_age_h) * 3600);
    // What the check could not use or write, when the result stands anyway:
    // the first error of the report, after the age.
    const QString checked_at = QStringLiteral("checked ") + age_text(age);
    QString checked = checked_at;
    if (report->result != report::Result::unreadable)
        for (const report::Message& m : report->messages)
            if (m.severity == QLatin1String("error")) {
                checked += QStringLiteral(": ") + m.text;
                break;
            }
    // The last run could not keep its report: what the kept one says is
    // older than what is known.
    const std::optional<report::Attempt> attempt = report::read_attempt(attempt_path);
    if (attempt && attempt->report_failure && attempt->time > report->time)
        return unknown(QStringLiteral("the check of %1 (%2) could not keep its report: %3; the "
                                      "kept one, %4 with result %5, is not current")
                           .arg(attempt->time.toUTC().toString(Qt::ISODate),
                                report::result_name(attempt->result), *attempt->report_failure,
                                checked_at, result),
                       perfdata);
    if (age > qint64(max_age_h) * 3600)
        return unknown(QStringLiteral("no check for more than %1 h: last %2, with result %3")
                           .arg(max_age_h)
                           .arg(checked_at, result),
                       perfdata);
    // "mismatch since 2026-12-01": how long it has been so, when known.
    const QString since_day = report->since.value_or(QString()).left(10);
    const QString since = since_day.isEmpty() ? QString() : QStringLiteral(" since ") + since_day;
    switch (report->result) {
    case report::Result::match:
        return answer(0, QStringLiteral("OK - match, ") + checked, perfdata);
    case report::Result::mismatch: {
        QStringList fields;
        for (const report::Field& f : report->fields)
            if (f.status != report::FieldStatus::match && f.status != report::FieldStatus::accepted)
                fields << f.key;
        return answer(2,
                      QStringLiteral("CRITICAL - mismatch in %1%2, %3")
                          .arg(fields.join(QStringLiteral(", ")), since, checked),
                      perfdata);
    }
    case report::Result::accepted: {
        // Quiet while the acceptances hold; a warning once one nears its end,
        // so it is renewed or the record rewritten in time.
        QStringList used;
        bool ending = false;
        for (const acceptance::Use& use : report->acceptances) {
            if (use.state != acceptance::State::used)
                continue;
            const acceptance::Acceptance& a = use.acceptance;
            ending = ending || acceptance::ends_soon(a, now.date());
            used << QStringLiteral("%1 (%2, until %3)")
                        .arg(a.field, a.reason, a.until.toString(Qt::ISODate));
        }
        return answer(ending ? 1 : 0,
                      QStringLiteral("%1 - accepted%2: %3, %4")
                          .arg(ending ? QStringLiteral("WARNING") : QStringLiteral("OK"), since,
                               used.join(QStringLiteral("; ")), checked),
                      perfdata);
    }
    case report::Result::unreadable:
        break;
    }
    const QString why = report->messages.isEmpty() ? QStringLiteral("no reason given")
                                                   : report->messages.first().text;
    return unknown(QStringLiteral("unreadable%1, %2: %3").arg(since, checked, why), perfdata);
}

Status unknown(const QString& why, const QString& perfdata) {
    return answer(3, QStringLiteral("UNKNOWN - ") + why, perfdata);
}

} // namespace status_line
