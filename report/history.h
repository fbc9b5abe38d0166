#pragma once

#include "report/report.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The daily check's story: one entry whenever the result or a field's
// recorded or found value differs from the run before, kept beside the kept
// report. Changes, not runs: a computer that stays the same adds nothing.
namespace history {

// The last this many changes are kept; older ones are dropped and counted.
inline constexpr int MAX_ENTRIES = 500;

// One field that changed: its recorded and found values before and after
// (nothing: there was none), and for list fields the items now missing and
// unexpected.
struct FieldChange {
    QString key;
    std::optional<QString> recorded_before;
    std::optional<QString> found_before;
    std::optional<QString> recorded;
    std::optional<QString> found;
    std::optional<QStringList> missing;
    std::optional<QStringList> unexpected;
};

// A field's values as a run saw them.
struct FieldValues {
    QString key;
    std::optional<QString> recorded;
    std::optional<QString> found;
};

struct Entry {
    QString time; // the run's, as its report gives it
    report::Result result = report::Result::unreadable;
    std::optional<report::Result> previous_result; // nothing: the first check kept
    QList<FieldChange> fields;
    // Every field's values after the change, so that the next run is
    // compared with what the history holds, whatever became of the kept
    // report; empty in the entries of an mm-tool that kept none.
    QList<FieldValues> values;
};

QJsonObject to_json(const Entry& entry);
// An entry read back; nothing when the object is not one.
std::optional<Entry> entry_from_json(const QJsonObject& object);

// The history that belongs to a kept report: history.jsonl in its folder.
QString beside(const QString& report_path);

// The kept report a run replaces, when there is a readable one.
std::optional<report::Report> previous_report(const QString& report_path);

// What changed from `previous` to `current` (both verify reports): nothing
// when neither the result nor any field's values did.
std::optional<Entry> change(const std::optional<report::Report>& previous,
                            const report::Report& current);

// Since when `current`'s result and values have been seen: the previous
// report's own since when nothing changed, else the current time.
QString since(const std::optional<report::Report>& previous, const report::Report& current,
              bool changed);

struct Story {
    QList<Entry> entries;  // oldest first
    qint64 dropped = 0;    // older entries no longer kept
    QString dropped_until; // the time of the last one dropped
    int unreadable = 0;    // a cut last line: the tail of an interrupted write, dropped at the next
    // Why the file cannot be used (larger than its bound, a line that does
    // not parse, a failed read); the next run that writes moves it aside.
    // Empty when it can, or when there is none yet.
    QString error;
    // When this history was started in place of an unreadable one: where
    // that one was moved, why, and when.
    QString moved_to;
    QString moved_why;
    QString moved_time;
};
Story read(const QString& path);
// The story as `history --json` prints it.
QJsonObject to_json(const Story& story);

// What a run tells of its story: the history's entry to add (nothing when
// this run changed nothing), and since when its result and values have
// been seen.
struct Decision {
    std::optional<Entry> entry;
    QString since;
};
// Decides against the history's last entry, and against the kept report
// only when the history holds no values (none yet, or an older mm-tool's),
// so that a run whose history or report could not be written is repaired
// by the next: a change the history missed is added once, dated when the
// kept report first saw it; one the history has is never added again.
Decision decide(const std::optional<report::Report>& kept, const Story& story,
                const report::Report& current);

// Writes `story` with `entry` added (when given), keeping the last
// MAX_ENTRIES; the file is replaced whole, so a crash or a full disk leaves
// the old story or the new one. An unreadable history (story.error) is first
// moved aside beside it, never deleted, and the new one says so: returns
// where it went, empty when nothing was moved. Throws.
QString write(const QString& path, Story story, const std::optional<Entry>& entry,
              const QDateTime& now);

} // namespace history
