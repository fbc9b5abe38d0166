#pragma once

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

// The history that belongs to a kept report: history.jsonl in its folder.
QString beside(const QString& report_path);

// The kept report a run replaces, when there is a readable one.
std::optional<QJsonObject> previous_report(const QString& report_path);

// What changed from `previous` to `current` (both verify reports): an entry
// with the time, the result before and after, and per field that changed
// the recorded and found values before and after (items missing and
// unexpected for list fields); an empty object when nothing did.
QJsonObject change(const std::optional<QJsonObject>& previous, const QJsonObject& current);

// Since when `current`'s result and values have been seen: the previous
// report's own since when nothing changed, else the current time.
QString since(const std::optional<QJsonObject>& previous, const QJsonObject& current, bool changed);

struct Story {
    QList<QJsonObject> entries; // oldest first
    qint64 dropped = 0;         // older entries no longer kept
    QString dropped_until;      // the time of the last one dropped
    int unreadable = 0;         // lines that could not be read (a cut last line, say)
    QString error;              // why the file could not be read at all; empty when it could
};
Story read(const QString& path);

// Adds `entry`, keeping the last MAX_ENTRIES; the file is replaced whole, so
// a crash or a full disk leaves the old story or the new one. Throws.
void append(const QString& path, const QJsonObject& entry);

} // namespace history
