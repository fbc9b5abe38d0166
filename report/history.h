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

struct Entry {
    QString time; // the run's, as its report gives it
    report::Result result = report::Result::unreadable;
    std::optional<report::Result> previous_result; // nothing: the first check kept
    QList<FieldChange> fields;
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
    int unreadable = 0;    // lines that could not be read (a cut last line, say)
    QString error;         // why the file could not be read at all; empty when it could
};
Story read(const QString& path);
// The story as `history --json` prints it.
QJsonObject to_json(const Story& story);

// Adds `entry`, keeping the last MAX_ENTRIES; the file is replaced whole, so
// a crash or a full disk leaves the old story or the new one. Throws.
void append(const QString& path, const Entry& entry);

} // namespace history
