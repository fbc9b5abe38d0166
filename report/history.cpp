/*
 * Keeps a history of the runs whose result or values changed, as one JSON object on each line.
 * read() loads the file into a Story, decide() compares the current report with the last state
 * known and yields an entry when they differ, and write() adds that entry and rewrites the file.
 * They are meant to run in that order, since each takes what the one before it gives. A read
 * failure travels in the Story's error, which makes write() move the old file aside and start
 * afresh.
 */
#include "report/history.h"

#include "common/fail.h"
#include "common/files.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace history {

namespace {

// The history holds at most MAX_ENTRIES reports' worth of changes.
constexpr qint64 MAX_FILE = 64 * 1024 * 1024;

QStringList keys_of(const report::Report& report) {
    QStringList keys;
    for (const report::Field& f : report.fields)
        keys << f.key;
    return keys;
}

QJsonValue or_null(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// A member that is a text, or null (or absent); `ok` turns false otherwise.
std::optional<QString> text_or_null(const QJsonObject& o, const char* name, bool& ok) {
    const QJsonValue v = o.value(QLatin1String(name));
    ok = ok && (v.isString() || v.isNull() || v.isUndefined());
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

// Absent and empty differ: no member gives nothing, an empty array gives an empty list. Unlike in
// text_or_null(), null is refused, which fits to_json(), where the member is left out when there
// is no list.
std::optional<QStringList> texts_if_any(const QJsonObject& o, const char* name, bool& ok) {
    const QJsonValue v = o.value(QLatin1String(name));
    if (v.isUndefined())
        return std::nullopt;
    ok = ok && v.isArray();
    QStringList list;
    for (const QJsonValue& item : v.toArray()) {
        ok = ok && item.isString();
        list << item.toString();
    }
    return list;
}

// The state the history's last entry holds, as a report to compare with:
// its result and values, since its time; nothing when it holds no values.
std::optional<report::Report> last_known(const Story& story) {
    // Values are optional in an entry, so the last one may have none. decide() then falls back on
    // the kept report.
    if (story.entries.isEmpty() || story.entries.last().values.isEmpty())
        return std::nullopt;
    const Entry& last = story.entries.last();
    report::Report known;
    known.command = QStringLiteral("verify");
    known.time = QDateTime::fromString(last.time, Qt::ISODate);
    // An entry is written when a state begins, so the last entry's time is also the moment since
    // which that state has held.
    known.since = last.time;
    known.result = last.result;
    // These fields serve only as the earlier side of change(), which compares recorded and found
    // values. The status `match` is a filler and says nothing about what the check found.
    for (const FieldValues& v : last.values)
        known.fields.append({v.key, v.recorded, std::nullopt, v.found.value_or(QString()),
                             report::FieldStatus::match, std::nullopt, std::nullopt});
    return known;
}

} // namespace

QJsonObject to_json(const Entry& entry) {
    QJsonArray fields;
    for (const FieldChange& f : entry.fields) {
        QJsonObject field{{"key", f.key},
                          {"recorded_before", or_null(f.recorded_before)},
                          {"found_before", or_null(f.found_before)},
                          {"recorded", or_null(f.recorded)},
                          {"found", or_null(f.found)}};
        // The two lists are written only when set, so that reading the entry back keeps "no list"
        // apart from "an empty list".
        if (f.missing)
            field.insert("missing", QJsonArray::fromStringList(*f.missing));
        if (f.unexpected)
            field.insert("unexpected", QJsonArray::fromStringList(*f.unexpected));
        fields.append(field);
    }
    QJsonObject object{{"time", entry.time},
                       {"result", report::result_name(entry.result)},
                       {"previous_result", entry.previous_result ? QJsonValue(report::result_name(
                                                                       *entry.previous_result))
                                                                 : QJsonValue(QJsonValue::Null)},
                       {"fields", fields}};
    if (!entry.values.isEmpty()) {
        QJsonArray values;
        for (const FieldValues& v : entry.values)
            values.append(QJsonObject{
                {"key", v.key}, {"recorded", or_null(v.recorded)}, {"found", or_null(v.found)}});
        object.insert("values", values);
    }
    return object;
}

// Problems add up in `ok` and the entry is refused as a whole at the end. Both arrays may be
// absent, but a present one of another type is an error.
std::optional<Entry> entry_from_json(const QJsonObject& o) {
    Entry entry;
    const std::optional<report::Result> result = report::result_named(o.value("result").toString());
    bool ok = o.value("time").isString() && result.has_value();
    entry.time = o.value("time").toString();
    // The fallback only fills the member: an unknown result has already made `ok` false.
    entry.result = result.value_or(report::Result::unreadable);
    // Null marks the first run kept. An absent member is not null: it reads as an empty name,
    // which is no result, and the entry is refused.
    if (!o.value("previous_result").isNull()) {
        entry.previous_result = report::result_named(o.value("previous_result").toString());
        ok = ok && entry.previous_result.has_value();
    }
    ok = ok && (o.value("fields").isArray() || o.value("fields").isUndefined());
    for (const QJsonValue& value : o.value("fields").toArray()) {
        const QJsonObject f = value.toObject();
        ok = ok && value.isObject() && f.value("key").isString();
        entry.fields.append({f.value("key").toString(), text_or_null(f, "recorded_before", ok),
                             text_or_null(f, "found_before", ok), text_or_null(f, "recorded", ok),
                             text_or_null(f, "found", ok), texts_if_any(f, "missing", ok),
                             texts_if_any(f, "unexpected", ok)});
    }
    ok = ok && (o.value("values").isArray() || o.value("values").isUndefined());
    for (const QJsonValue& value : o.value("values").toArray()) {
        const QJsonObject v = value.toObject();
        ok = ok && value.isObject() && v.value("key").isString();
        entry.values.append({v.value("key").toString(), text_or_null(v, "recorded", ok),
                             text_or_null(v, "found", ok)});
    }
    if (!ok)
        return std::nullopt;
    return entry;
}

// The history's place follows from the report's, so the two stay in one directory wherever the
// report is kept.
QString beside(const QString& report_path) {
    return QFileInfo(report_path).absolutePath() + QStringLiteral("/history.jsonl");
}

// The reason for a failed read is dropped: the caller sees no previous report, whatever the cause.
std::optional<report::Report> previous_report(const QString& report_path) {
    QString error;
    return report::read_kept(report_path, error);
}

// Compares recorded and found values field by field, and gives an entry when one of them or the
// result differs. Without a previous report there is always an entry: it lists every field as
// changed and has no previous result.
std::optional<Entry> change(const std::optional<report::Report>& previous,
                            const report::Report& current) {
    Entry entry;
    entry.time = current.time.toUTC().toString(Qt::ISODate);
    entry.result = current.result;
    QStringList keys = keys_of(current);
    if (previous) {
        entry.previous_result = previous->result;
        // Fields that only the previous report had are added at the end, so that one that
        // disappears is noticed too.
        for (const QString& key : keys_of(*previous))
            if (!keys.contains(key))
                keys << key;
    }
    for (const QString& key : keys) {
        const report::Field* was = previous ? report::field(*previous, key) : nullptr;
        const report::Field* now = report::field(current, key);
        const auto stored = [](const report::Field* f) { return f ? f->stored : std::nullopt; };
        const auto system = [](const report::Field* f) {
            return f ? std::optional<QString>(f->system) : std::nullopt;
        };
        // A missing field has no system value at all, which differs even from an empty one. A
        // field that appears or goes is therefore a change, even if nothing was ever recorded for
        // it.
        if (stored(was) == stored(now) && system(was) == system(now))
            continue;
        entry.fields.append({key, stored(was), system(was), stored(now), system(now),
                             now ? now->missing : std::nullopt,
                             now ? now->unexpected : std::nullopt});
    }
    // An equal result is not enough: a field can go from one wrong value to another while the
    // result stays mismatch, and that is still an entry.
    if (previous && previous->result == current.result && entry.fields.isEmpty())
        return std::nullopt;
    // Each entry holds all current values, not just the changed ones, so last_known() can rebuild
    // the state from the last entry alone.
    for (const report::Field& f : current.fields)
        entry.values.append({f.key, f.stored, f.system});
    return entry;
}

// The start of a state is handed on from run to run: a change sets it to the current time, and
// later runs without a change copy it from the report before.
QString since(const std::optional<report::Report>& previous, const report::Report& current,
              bool changed) {
    if (changed || !previous)
        return current.time.toUTC().toString(Qt::ISODate);
    // A report of an older mm-tool has no since: its own time is the best known.
    return previous->since.value_or(previous->time.toUTC().toString(Qt::ISODate));
}

Story read(const QString& path) {
    Story story;
    // Only a history that is not there yet is an empty one.
    struct stat st {};
    // Any other failure of stat() falls through to the read below, so that a file which exists but
    // cannot be reached is not taken for an empty history.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT)
        return story;
    const std::optional<QByteArray> content = files::read_small(path, MAX_FILE, story.error);
    if (!content)
        return story;
    // Text that ends in a line feed splits into its lines plus an empty last piece: "a\nb\n" gives
    // "a", "b" and "". Taking the last piece off thus removes either that empty one or a line cut
    // short, never a whole line.
    QList<QByteArray> lines = content->split('\n');
    // What follows the last line feed was cut short by an interrupted write:
    // the next write leaves it out. A whole line that does not parse is no
    // history of ours.
    if (!lines.takeLast().trimmed().isEmpty())
        story.unreadable = 1;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        if (lines.at(n).trimmed().isEmpty())
            continue;
        // A line that is not JSON gives an empty object, which matches neither note and is refused
        // by entry_from_json(), so it ends in the error branch.
        const QJsonObject object = QJsonDocument::fromJson(lines.at(n)).object();
        if (object.contains("dropped")) {
            story.dropped = object.value("dropped").toInteger();
            story.dropped_until = object.value("dropped_until").toString();
        } else if (object.contains("moved_aside")) {
            story.moved_to = object.value("moved_aside").toString();
            story.moved_why = object.value("why").toString();
            story.moved_time = object.value("time").toString();
        } else if (const std::optional<Entry> entry = entry_from_json(object)) {
            story.entries.append(*entry);
        } else {
            // Lines are counted from one and blank ones are included, so the number is the one an
            // editor shows.
            story.error = QStringLiteral("line %1 is not a history entry").arg(n + 1);
            // Entries read so far are dropped, so that no caller compares with a history broken
            // off in the middle. The error makes the next write() keep the file under another
            // name.
            story.entries.clear();
            return story;
        }
    }
    return story;
}

QJsonObject to_json(const Story& story) {
    QJsonArray entries;
    for (const Entry& e : story.entries)
        entries.append(to_json(e));
    const QJsonValue moved =
        story.moved_to.isEmpty()
            ? QJsonValue(QJsonValue::Null)
            : QJsonValue(QJsonObject{
                  {"file", story.moved_to}, {"why", story.moved_why}, {"time", story.moved_time}});
    return {{"history", entries},
            {"dropped", story.dropped},
            {"unreadable_lines", story.unreadable},
            {"moved_aside", moved}};
}

Decision decide(const std::optional<report::Report>& kept, const Story& story,
                const report::Report& current) {
    const std::optional<report::Report> known = last_known(story);
    // The history's own last state comes first, because the new entry has to follow on from it.
    // The kept report can be ahead of it when an earlier entry was not written.
    const std::optional<report::Report>& base = known ? known : kept;
    Decision decision{change(base, current), {}};
    decision.since = since(base, current, decision.entry.has_value());
    // The kept report saw this state first, but the history missed its
    // entry (its write failed, or the run was stopped before it): the change
    // dates from then.
    if (decision.entry && known && kept && kept->since && *kept->since > known->since &&
        !change(kept, current)) {
        // For example, the history ends with a state from 01:00, the kept report has the new state
        // since 02:00, and this run at 03:00 finds the same: the entry is dated 02:00. Both
        // members are set, because last_known() will later take the entry's time as the start of
        // the state. Times in one UTC format sort correctly as text.
        decision.entry->time = *kept->since;
        decision.since = *kept->since;
    }
    return decision;
}

// Works on its own copy of the story and returns the name the old file was moved to, or an empty
// string when nothing was moved.
QString write(const QString& path, Story story, const std::optional<Entry>& entry,
              const QDateTime& now) {
    QString moved;
    if (!story.error.isEmpty()) {
        // Copied before the story is replaced below, since the reason also goes into the new
        // file's note.
        const QString why = story.error;
        moved = path + QStringLiteral(".unreadable-") +
                now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        // Never over another one moved aside before.
        if (::renameat2(AT_FDCWD, QFile::encodeName(path).constData(), AT_FDCWD,
                        QFile::encodeName(moved).constData(), RENAME_NOREPLACE) != 0)
            fail("Cannot move aside", path, errno);
        story = Story{};
        // The note becomes part of the new history: read() restores it and later writes put it
        // back, so the pointer to the old file is not lost after one run.
        story.moved_to = moved;
        story.moved_why = why;
        story.moved_time = now.toUTC().toString(Qt::ISODate);
    }
    if (entry)
        story.entries.append(*entry);
    // The oldest entries go first, and the time of the last one removed remains as
    // `dropped_until`. With one entry too many, a single one goes and the count rises by one, on
    // top of what read() restored from earlier writes.
    while (story.entries.size() > MAX_ENTRIES) {
        story.dropped_until = story.entries.takeFirst().time;
        ++story.dropped;
    }
    // Compact JSON has no line feeds of its own, and those inside strings are escaped, so one
    // object is exactly one line. read() relies on this, and on the closing line feed to tell a
    // finished line from a cut one.
    const auto line = [](const QJsonObject& object) {
        return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    };
    QByteArray text;
    if (!story.moved_to.isEmpty())
        text += line({{"moved_aside", story.moved_to},
                      {"why", story.moved_why},
                      {"time", story.moved_time}});
    if (story.dropped > 0)
        text += line({{"dropped", story.dropped}, {"dropped_until", story.dropped_until}});
    // Order matters: entries are written oldest first, and last_known() takes the last one for the
    // current state.
    for (const Entry& e : story.entries)
        text += line(to_json(e));
    // The same readers as the kept report: it holds the same serial numbers.
    files::write_whole(path, text, 0640, "adm");
    return moved;
}

} // namespace history
