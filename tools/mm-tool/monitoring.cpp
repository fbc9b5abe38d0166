/*
 * Turns the outcome of a hardware check into what monitoring reads, and answers later queries
 * about it. metrics and send_to_journal work on the outcome in memory: both derive the result from
 * its exit status and test fields through commands::field_status. status works from the saved JSON
 * report alone and answers with a plugin line and exit code. write_whole replaces a file in one
 * step, so that a reader finds either the old contents or the new. Failed writes to a file or the
 * journal are thrown as std::runtime_error, while status answers UNKNOWN for a report it cannot
 * use.
 */
#include "tools/mm-tool/monitoring.h"

#include "tools/mm-tool/output.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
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

[[noreturn]] void fail(const QString& what, const QString& path, int error) {
    // The three-argument arg fills all places at once, so a path that itself contains "%3" stays
    // as it is.
    throw std::runtime_error(
        QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)))
            .toStdString());
}

// A label value in the exposition format: backslash, quote and line feed
// escaped.
QString label(const QString& value) {
    QString out = value;
    // Backslashes go first: done later, the ones added before quotes would be doubled too. The
    // value a"b becomes a\"b.
    out.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\""));
    return out.replace(u'\n', QLatin1String("\\n"));
}

// Why the check could not be done, in one line.
QString unreadable_reason(const commands::Outcome& outcome) {
    // An error outranks failed tools, and only the first of those is named.
    if (outcome.error)
        return outcome.error->message;
    if (!outcome.tool_failures.isEmpty())
        return outcome.tool_failures.first().command + QStringLiteral(" failed: ") +
               outcome.tool_failures.first().error;
    return QStringLiteral("no reason given");
}

QString summary(const commands::Outcome& outcome) {
    const commands::Result result = commands::result_of(outcome.status);
    QString line = QStringLiteral("Hardware check: ") + commands::result_name(result);
    if (result == commands::Result::mismatch)
        line += QStringLiteral(" in ") + unmatched_fields(outcome).join(QStringLiteral(", "));
    if (result == commands::Result::unreadable)
        line += QStringLiteral(": ") + unreadable_reason(outcome);
    // Escaped once the line is complete, so that field keys and error texts are covered along with
    // the fixed words.
    return output::escaped(line);
}

// The service this process runs in, from its control group; empty outside
// one.
QString own_service() {
    QFile cgroups(QStringLiteral("/proc/self/cgroup"));
    if (!cgroups.open(QIODevice::ReadOnly))
        return {};
    // A line such as "0::/system.slice/x.service" gives "x.service", and the first line ending
    // that way wins. Without a slash lastIndexOf gives -1 and the line is taken whole.
    for (const QByteArray& line : cgroups.readAll().split('\n')) {
        const QString unit = QString::fromUtf8(line.mid(line.lastIndexOf('/') + 1));
        if (unit.endsWith(QLatin1String(".service")))
            return unit;
    }
    return {};
}

// Whole units, rounded down: 3599 s is "59 min ago", 5400 s is "1 h ago". A check time ahead of
// the clock counts as 0 min.
QString age_text(qint64 seconds) {
    if (seconds < 3600)
        return QStringLiteral("%1 min ago").arg(std::max<qint64>(seconds, 0) / 60);
    return QStringLiteral("%1 h ago").arg(seconds / 3600);
}

} // namespace

// The bytes go to a temporary file in the target's own directory, because rename replaces a file
// in one step only within one filesystem. Group, mode and synced data are in place before the
// rename, so the target's name does not lead to a half-written file. When a step fails, the
// temporary file is removed, the old target stays and the error is thrown.
void write_whole(const QString& path, const QByteArray& bytes, mode_t mode, const char* group) {
    const QFileInfo target(path);
    QByteArray temporary = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") +
                                             target.fileName() + QStringLiteral(".XXXXXX"));
    // mkostemp fills in the X's within `temporary` itself, so the later unlink and rename use the
    // real name. It creates the file for its owner alone; the mode asked for comes with fchmod
    // below.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        fail("Cannot write", path, errno);
    // Takes the error by value, since close and unlink may change errno. It ends by throwing, so
    // nothing after a call to it runs.
    const auto give_up = [&](int error) {
        ::close(fd);
        ::unlink(temporary.constData());
        fail("Cannot write", path, error);
    };
    // An unknown group leaves g null: the file then keeps the group it was created with, and the
    // mode loses its group bits, 0640 becoming 0600.
    const struct group* g = group ? getgrnam(group) : nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        give_up(errno);
    // The service runs with that group already, and may not change one.
    if (g && st.st_gid != g->gr_gid && fchown(fd, uid_t(-1), g->gr_gid) != 0)
        give_up(errno);
    // Without the group asked for, nobody but the owner gets its share.
    if (fchmod(fd, group && !g ? mode & ~mode_t(S_IRWXG) : mode) != 0)
        give_up(errno);
    // write may take only part of the data, so each round goes on from `done`. An interrupted call
    // returns -1, adds 0 and is tried again.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno != EINTR)
            give_up(errno);
        done += std::max<ssize_t>(n, 0);
    }
    if (fsync(fd) != 0)
        give_up(errno);
    // close can report a late write error; the rename is then not tried.
    if (::close(fd) != 0 || ::rename(temporary.constData(), QFile::encodeName(path)) != 0) {
        // Saved before unlink, which may set errno anew.
        const int error = errno;
        ::unlink(temporary.constData());
        fail("Cannot write", path, error);
    }
}

// Any status other than "match" counts. Without a report the list is empty, so an empty list alone
// does not mean that the check passed.
QStringList unmatched_fields(const commands::Outcome& outcome) {
    QStringList keys;
    if (outcome.report)
        for (const check_configuration::FieldResult& f : outcome.report->fields)
            if (commands::field_status(f) != QLatin1String("match"))
                keys << f.key;
    return keys;
}

QByteArray metrics(const commands::Outcome& outcome, const QDateTime& end) {
    const QString result = commands::result_name(commands::result_of(outcome.status));
    QString out;
    // arg replaces both places of %1, so the name is given once for the HELP and TYPE lines.
    const auto family = [&](const char* name, const char* help) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n")
                   .arg(QLatin1String(name), QLatin1String(help));
    };
    family("mm_check_result", "Result of the last hardware check: 1 for the result it had.");
    // All three results are written each time, so that a series drops to 0 instead of vanishing:
    // after a match they read 1, 0, 0.
    for (const char* each : {"match", "mismatch", "unreadable"})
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
                       .arg(commands::field_status(f) == QLatin1String("match") ? 1 : 0);
    }
    family("mm_check_exit_status", "Exit status of the last check (see mm-tool(8)).");
    out += QStringLiteral("mm_check_exit_status %1\n").arg(outcome.status);
    // Fixed notation with three decimals keeps the milliseconds: 1700000000123 ms is written as
    // 1700000000.123.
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
    // A lower syslog number is more severe: a match is logged at 6, a mismatch at 4, anything else
    // at 3.
    const int priority = result == commands::Result::match      ? LOG_INFO
                         : result == commands::Result::mismatch ? LOG_WARNING
                                                                : LOG_ERR;
    QList<QByteArray> fields = {
        "MESSAGE=" + summary(outcome).toUtf8(),
        "PRIORITY=" + QByteArray::number(priority),
        QByteArray("MESSAGE_ID=") + MESSAGE_ID,
        "SYSLOG_IDENTIFIER=mm-check-verify",
        "MM_CHECK_RESULT=" + commands::result_name(result).toUtf8(),
        "MM_CHECK_EXIT_STATUS=" + QByteArray::number(outcome.status),
        "MM_CHECK_FIELDS=" + unmatched_fields(outcome).join(u',').toUtf8(),
        "MM_CHECK_REPORT=" + compact_report,
    };
    // The entry is sent just before the process ends, often too soon for
    // journald to find the sender's unit; named as a root daemon names the
    // unit it speaks of, it is still among journalctl -u's.
    const QString service = own_service();
    if (!service.isEmpty())
        fields.append("OBJECT_SYSTEMD_UNIT=" + service.toUtf8());
    // The vectors point into the byte arrays held by `fields`, which must stay alive and unchanged
    // until the entry is sent. Each carries its own length, so a value may contain line feeds.
    QList<iovec> entry;
    for (const QByteArray& field : fields)
        entry.append({const_cast<char*>(field.constData()), size_t(field.size())});
    // The error comes back as a negative errno value, not through errno, hence the change of sign
    // below.
    const int error = sd_journal_sendv(entry.constData(), int(entry.size()));
    if (error < 0)
        fail("Cannot write to", QStringLiteral("the journal"), -error);
}

// The codes follow the monitoring plugin convention: 0 OK, 2 CRITICAL, 3 UNKNOWN. Only a recent
// report with a real comparison behind it gives 0 or 2; a file that cannot be opened, is no verify
// report or is too old gives 3, as does an unreadable result.
Status status(const QString& report_path, int max_age_h, const QDateTime& now) {
    const auto unknown = [](const QString& why) {
        return Status{3, QStringLiteral("MM-CHECK UNKNOWN - ") + output::escaped(why)};
    };
    QFile file(report_path);
    if (!file.open(QIODevice::ReadOnly))
        return unknown(QStringLiteral("cannot read %1: %2").arg(report_path, file.errorString()));
    // Text that is not a JSON object yields an empty object, whose absent keys read as empty
    // strings and fail the test below.
    const QJsonObject report = QJsonDocument::fromJson(file.read(16 * 1024 * 1024)).object();
    const QString result = report.value("result").toString();
    const QDateTime time = QDateTime::fromString(report.value("time").toString(), Qt::ISODate);
    if (report.value("command").toString() != QLatin1String("verify") || !time.isValid() ||
        (result != QLatin1String("match") && result != QLatin1String("mismatch") &&
         result != QLatin1String("unreadable")))
        return unknown(QStringLiteral("%1 is not a report of mm-tool verify").arg(report_path));

    // Age is judged before the result, so an old match is UNKNOWN, not OK. With max_age_h 26 the
    // limit is 93600 s: that age still passes, 93601 does not. The product is taken in 64 bits, as
    // from 596524 h on it would overflow an int.
    const qint64 age = time.secsTo(now);
    const QString checked = QStringLiteral("checked ") + age_text(age);
    if (age > qint64(max_age_h) * 3600)
        return unknown(QStringLiteral("no check for more than %1 h: last %2, with result %3")
                           .arg(max_age_h)
                           .arg(checked, result));
    if (result == QLatin1String("match"))
        return {0, QStringLiteral("MM-CHECK OK - match, ") + checked};
    if (result == QLatin1String("mismatch")) {
        // An entry without a status reads as an empty string and is therefore listed as a
        // mismatch.
        QStringList fields;
        for (const QJsonValue& f : report.value("fields").toArray())
            if (f.toObject().value("status").toString() != QLatin1String("match"))
                fields << f.toObject().value("key").toString();
        return {2, output::escaped(QStringLiteral("MM-CHECK CRITICAL - mismatch in %1, %2")
                                       .arg(fields.join(QStringLiteral(", ")), checked))};
    }
    // Only "unreadable" is left here, and the first message of the report supplies the reason.
    const QJsonArray messages = report.value("messages").toArray();
    const QString why = messages.isEmpty()
                            ? QStringLiteral("no reason given")
                            : messages.first().toObject().value("string").toString();
    return unknown(QStringLiteral("unreadable, %1: %2").arg(checked, why));
}

} // namespace monitoring
