/*
 * Works from what earlier checks kept on disk and does not look at the hardware: history prints
 * the changes stored beside the report, and accept lists, adds or removes acceptances. A new
 * acceptance takes both of its values from the kept report, so the command line names only the
 * field, the reason and the end date. Adding and removing follow one order: load the file, edit
 * the list in memory, save it whole, then write the journal entry. A refusal prints one line on
 * standard error and returns report::USAGE, while a failed journal entry returns report::OUTPUT
 * with the file already changed.
 */
#include "mm-tool/story_commands.h"

#include "common/fail.h"
#include "common/files.h"
#include "common/text.h"
#include "mm-tool/monitoring.h"
#include "mm-tool/output.h"
#include "report/acceptance.h"
#include "report/history.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace story_commands {

namespace {

// Acceptances write their own journal entries, found by this id.
const char* const ACCEPT_MESSAGE_ID = "5c1e7d0e9b8f4b7e8f3a6d2c4b1a0e97";

// Takes the text unescaped, since it is escaped here, and returns the exit status so that a caller
// can print and leave in one statement.
int refuse(const QString& why) {
    std::fprintf(stderr, "mm-tool: %s\n", text::escaped(why).toUtf8().constData());
    return report::USAGE;
}

// A value as the history shows it: escaped, "(none)" when there was none.
QString shown(const std::optional<QString>& value) {
    // An empty string still counts as a value; only a missing optional gives "(none)".
    return value ? text::escaped(*value) : QStringLiteral("(none)");
}

// One heading line, then an indented line per field that names just the sides that moved. A field
// recorded as A throughout whose found value went from A to B gives "found A -> B"; when both
// sides moved, the two parts are joined by "; ".
QString entry_text(const history::Entry& entry) {
    QString text = text::escaped(entry.time) + u' ' + report::result_name(entry.result) +
                   (entry.previous_result
                        ? QStringLiteral(", was ") + report::result_name(*entry.previous_result)
                        : QStringLiteral(", the first check kept")) +
                   u'\n';
    for (const history::FieldChange& f : entry.fields) {
        QStringList parts;
        if (f.recorded_before != f.recorded)
            parts << QStringLiteral("recorded %1 -> %2")
                         .arg(shown(f.recorded_before), shown(f.recorded));
        if (f.found_before != f.found)
            parts << QStringLiteral("found %1 -> %2").arg(shown(f.found_before), shown(f.found));
        text += QStringLiteral("  %1: %2\n")
                    .arg(text::escaped(f.key), parts.join(QStringLiteral("; ")));
    }
    return text;
}

// Who accepts: the person behind sudo, else the login's name.
QString who(const commands::Options& options) {
    if (!options.by.isEmpty())
        return options.by;
    // sudo sets this to the login that called it. Without it, an acceptance made through sudo
    // would be put down to root.
    const QString sudo = qEnvironmentVariable("SUDO_USER");
    if (!sudo.isEmpty())
        return sudo;
    // An id without a passwd entry still gives a text such as "uid 1000". The struct belongs to
    // the C library and a later lookup may overwrite it, so the name is copied at once.
    const passwd* user = getpwuid(getuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QStringLiteral("uid %1").arg(getuid());
}

// Each acceptance as it stands against the kept report: in force (and for
// how many days more), ended, or no longer applying to the field's values.
// Without a readable report only the date can tell.
struct Standing {
    QString state; // in_force, ended, no_longer_applies
    QString text;
    // 0 on the last day itself, negative once that day has passed.
    qint64 days_left;
};

// Gives one Standing per acceptance in the order of `all`, which list relies on when it pairs the
// two by index. The kept report is turned back into comparison results and handed to
// acceptance::apply, so the rules for what still applies live in one place. The marks apply sets
// on `fields` end with this call.
QList<Standing> standings(const commands::Options& options,
                          const QList<acceptance::Acceptance>& all, const QDate& today) {
    QString why;
    const std::optional<report::Report> kept = report::read_kept(options.report, why);
    QList<check_configuration::FieldResult> fields;
    // With no report `fields` stays empty, and apply then calls every acceptance no longer
    // applying; the tests on `kept` further down keep that answer from being shown.
    if (kept)
        for (const report::Field& f : kept->fields) {
            check_configuration::FieldResult r;
            r.key = f.key;
            r.stored = f.stored;
            r.stored_normalised = f.stored_normalised;
            r.system = f.system;
            // A field with status accepted sets none of these three flags, just like a mismatch,
            // so apply sees the difference again. Were it set to match, an acceptance in force
            // would be listed as no longer applying.
            r.match = f.status == report::FieldStatus::match;
            r.untrusted = f.status == report::FieldStatus::untrusted;
            r.tool_failed = f.status == report::FieldStatus::tool_failed;
            fields << r;
        }
    const QList<acceptance::Use> uses = acceptance::apply(all, fields, today);
    QList<Standing> told;
    for (const acceptance::Use& use : uses) {
        const qint64 days = today.daysTo(use.acceptance.until);
        // Without a report, an end three days ago gives days = -3 and reads as ended, while an end
        // today gives 0 and is in force. With a report, apply decides, and an acceptance past its
        // date whose values have changed since is told as no longer applying.
        const bool ended = kept ? use.state == acceptance::State::expired : days < 0;
        if (ended)
            told.append({"ended", "ended", days});
        else if (kept && use.state == acceptance::State::no_longer_applies)
            told.append({"no_longer_applies", "no longer applies", days});
        else
            told.append({"in_force", QStringLiteral("in force, ends in %1 days").arg(days), days});
    }
    return told;
}

void list(const commands::Options& options, const QList<acceptance::Acceptance>& all) {
    const QList<Standing> told = standings(options, all, QDate::currentDate());
    if (options.json) {
        // As the file holds them, with where each stands.
        QJsonArray entries;
        for (qsizetype i = 0; i < all.size(); ++i) {
            QJsonObject entry = acceptance::to_json(all.at(i));
            entry.insert("state", told.at(i).state);
            entry.insert("days_left", told.at(i).days_left);
            entries.append(entry);
        }
        // An empty list still prints an object, with an empty array, where the text form below
        // prints nothing.
        output::print_json(QJsonObject{{"format_version", 1}, {"accepted", entries}},
                           options.compact);
        return;
    }
    for (qsizetype i = 0; i < all.size(); ++i) {
        const acceptance::Acceptance& a = all.at(i);
        // All the values go in through one arg call, so a "%1" typed in a reason is not taken for
        // a placeholder.
        output::print(QStringLiteral("%1\tuntil %2\t%3\tby %4\trecorded %5\tfound %6\t%7\n")
                          .arg(text::escaped(a.field), a.until.toString(Qt::ISODate),
                               text::escaped(a.reason), text::escaped(a.by),
                               text::escaped(a.recorded), text::escaped(a.found), told.at(i).text));
    }
}

// The kept report's difference in `key`, as an acceptance of it; empty
// optional, with `why` set, when that field has none to accept.
std::optional<acceptance::Acceptance> difference(const commands::Options& options, QString& why) {
    const std::optional<report::Report> report = report::read_kept(options.report, why);
    if (!report)
        return std::nullopt;
    const report::Field* f = report::field(*report, options.field);
    if (!f) {
        why = QStringLiteral("%1 has no field %2").arg(options.report, options.field);
        return std::nullopt;
    }
    // Both sides read and different: a broken tool, an untrusted value or
    // a field the record lacks is never accepted.
    if (f->status != report::FieldStatus::mismatch && f->status != report::FieldStatus::accepted) {
        why = QStringLiteral("%1 is %2 in %3: only a field whose recorded and found values "
                             "both were read and differ can be accepted")
                  .arg(options.field, report::field_status_name(f->status), options.report);
        return std::nullopt;
    }
    // A field already accepted gets this far too, so its acceptance can be renewed with another
    // reason or end date. The reason, the name and the dates are left for accept to fill in.
    acceptance::Acceptance a;
    a.field = options.field;
    // A missing normalised value becomes an empty string, which from_json takes as a value when
    // the file is read back.
    a.recorded = f->stored_normalised.value_or(QString());
    a.found = acceptance::compared(f->system);
    return a;
}

// The file written whole, root's, readable by adm (it holds serial numbers).
void save(const QString& path, const QList<acceptance::Acceptance>& all) {
    // Each folder made here gets its mode whatever the umask, and none is
    // written in that the reader would refuse.
    const QString folder = QFileInfo(path).absolutePath();
    const QStringList names = folder.split(u'/', Qt::SkipEmptyParts);
    // Goes from the top down, as mkdir makes one level at a time: /a/b/c tries /a, then /a/b, then
    // /a/b/c.
    for (qsizetype i = 1; i <= names.size(); ++i) {
        const QByteArray made = QFile::encodeName(u'/' + names.mid(0, i).join(u'/'));
        // The chmod runs only for a folder this mkdir made, so existing folders keep their mode. A
        // failed mkdir is not an error here: usually the folder exists, and if it is still missing
        // the check below says so.
        if (::mkdir(made.constData(), 0755) == 0 && ::chmod(made.constData(), 0755) != 0)
            fail("Cannot set the mode of", QFile::decodeName(made), errno);
    }
    // Comes before the write: otherwise the command would report an acceptance that load then
    // refuses to use.
    const QString unsafe = acceptance::unsafe_folder(folder);
    if (!unsafe.isEmpty())
        throw std::runtime_error(QStringLiteral("the acceptances would not be used in %1: %2")
                                     .arg(folder, unsafe)
                                     .toStdString());
    files::write_whole(path, acceptance::serialise(all), 0640, "adm");
}

// Catches its own exceptions because the file is already saved when it runs. One that reached
// accept would be told as a refusal although the change stands.
int journal(const QString& message, const acceptance::Acceptance& a) {
    try {
        // Priority 5 is syslog's notice. After a removal `a` holds only the field and the name, so
        // the reason is empty and the invalid date gives an empty text.
        monitoring::send_entry(
            {"MESSAGE=" + text::escaped(message).toUtf8(), "PRIORITY=5",
             QByteArray("MESSAGE_ID=") + ACCEPT_MESSAGE_ID, "SYSLOG_IDENTIFIER=mm-tool",
             "MM_CHECK_ACCEPTED_FIELD=" + a.field.toUtf8(),
             "MM_CHECK_ACCEPTED_REASON=" + text::escaped(a.reason).toUtf8(),
             "MM_CHECK_ACCEPTED_BY=" + text::escaped(a.by).toUtf8(),
             "MM_CHECK_ACCEPTED_UNTIL=" + a.until.toString(Qt::ISODate).toUtf8()});
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mm-tool: %s\n",
                     text::escaped(QStringLiteral("the journal entry could not be written: ") +
                                   QString::fromUtf8(e.what()))
                         .toUtf8()
                         .constData());
        return report::OUTPUT;
    }
}

} // namespace

int history(const commands::Options& options) {
    const QString path = history::beside(options.report);
    const history::Story story = history::read(path);
    if (!story.error.isEmpty())
        return refuse(QStringLiteral("cannot read %1: %2").arg(path, story.error));
    // A report that is not there, with no history beside it, is a wrong
    // --report rather than a computer without changes.
    if (story.entries.isEmpty() && story.moved_to.isEmpty() && !QFileInfo::exists(path) &&
        !QFileInfo::exists(options.report))
        return refuse(
            QStringLiteral("no kept report at %1, nor a history beside it").arg(options.report));
    // Returns before the notes below, so that standard output holds one JSON object and nothing
    // else.
    if (options.json) {
        output::print_json(history::to_json(story), options.compact);
        return 0;
    }
    // This note and the next come before the entries, because both speak of changes older than
    // those listed.
    if (!story.moved_to.isEmpty())
        output::print(QStringLiteral("(started %1: the history before could not be read (%2) and "
                                     "was moved aside to %3)\n")
                          .arg(text::escaped(story.moved_time), text::escaped(story.moved_why),
                               text::escaped(story.moved_to)));
    if (story.dropped > 0)
        output::print(QStringLiteral("(%1 older changes dropped, the last of them from %2)\n")
                          .arg(story.dropped)
                          .arg(text::escaped(story.dropped_until)));
    for (const history::Entry& e : story.entries)
        output::print(entry_text(e));
    // Lines that cannot be read are counted but leave the exit status at 0, since the rest of the
    // history was still shown.
    if (story.unreadable > 0)
        output::print(QStringLiteral("(%1 lines could not be read)\n").arg(story.unreadable));
    // Needs dropped to be zero as well: with older changes dropped, "no change kept yet" would be
    // untrue.
    if (story.entries.isEmpty() && story.dropped == 0)
        output::print(QStringLiteral("no change kept yet in %1\n").arg(path));
    return 0;
}

int accept(const commands::Options& options) {
    // A refused file stops listing, adding and removing alike, so a file that could not be
    // understood is not overwritten. A missing one loads as an empty list, which is how the first
    // acceptance gets its start.
    const acceptance::Loaded loaded = acceptance::load(options.accepted, QDate::currentDate());
    if (!loaded.refused.isEmpty())
        return refuse(loaded.refused);
    // Comes before the test of --field, which listing does not need.
    if (options.list) {
        list(options, loaded.list);
        return 0;
    }
    // An unknown key must not reach the file either, as load would then refuse all of it, the
    // other acceptances included.
    if (!check_configuration::FIELD_KEYS.contains(options.field))
        return refuse(QStringLiteral("--field needs one of: ") +
                      check_configuration::FIELD_KEYS.join(QStringLiteral(", ")));
    QList<acceptance::Acceptance> kept = loaded.list;
    const auto same_field = [&](const acceptance::Acceptance& a) {
        return a.field == options.field;
    };
    try {
        if (options.remove) {
            // Counted first, so that a request which removes nothing is refused without rewriting
            // the file or writing to the journal.
            const auto removed = std::count_if(kept.begin(), kept.end(), same_field);
            if (removed == 0)
                return refuse(QStringLiteral("no acceptance of %1 in %2")
                                  .arg(options.field, options.accepted));
            kept.removeIf(same_field);
            // Saved before the journal is told, so no entry speaks of a removal that failed.
            // Removing the last acceptance leaves a file with an empty list.
            save(options.accepted, kept);
            acceptance::Acceptance gone;
            gone.field = options.field;
            gone.by = who(options);
            return journal(QStringLiteral("Hardware change acceptance of %1 removed by %2")
                               .arg(gone.field, gone.by),
                           gone);
        }
        if (options.reason.trimmed().isEmpty())
            return refuse(QStringLiteral("--reason needs a text, such as a ticket"));
        // Text that is no date gives an invalid QDate. An end 0 to 366 days ahead is taken and 367
        // is refused, the same upper limit as in load, which would otherwise turn down the whole
        // file on the next run.
        const QDate until = QDate::fromString(options.until, Qt::ISODate);
        const QDate today = QDate::currentDate();
        if (!until.isValid() || until < today || today.daysTo(until) > acceptance::MAX_DAYS)
            return refuse(QStringLiteral("--until needs a date (YYYY-MM-DD) from today to %1 "
                                         "days ahead")
                              .arg(acceptance::MAX_DAYS));
        QString why;
        std::optional<acceptance::Acceptance> a = difference(options, why);
        if (!a)
            return refuse(why);
        a->reason = options.reason;
        a->by = who(options);
        a->until = until;
        a->accepted = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        // One acceptance per field: a new one replaces the old.
        kept.removeIf(same_field);
        // A renewed acceptance therefore moves to the end of the list.
        kept.append(*a);
        save(options.accepted, kept);
        output::print(QStringLiteral("accepted: %1 recorded %2, found %3, until %4\n")
                          .arg(text::escaped(a->field), text::escaped(a->recorded),
                               text::escaped(a->found), a->until.toString(Qt::ISODate)));
        return journal(QStringLiteral("Hardware change accepted: %1 (%2, until %3) by %4")
                           .arg(a->field, a->reason, a->until.toString(Qt::ISODate), a->by),
                       *a);
    } catch (const std::exception& e) {
        return refuse(QString::fromUtf8(e.what()));
    }
}

} // namespace story_commands
