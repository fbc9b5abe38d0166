#include "report/history.h"

#include "common/files.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace history {

namespace {

// A kept report is a few kilobytes; the history at most MAX_ENTRIES of them.
constexpr qint64 MAX_REPORT = 1024 * 1024;
constexpr qint64 MAX_FILE = 64 * 1024 * 1024;

QJsonObject field_by_key(const QJsonObject& report, const QString& key) {
    for (const QJsonValue& f : report.value("fields").toArray())
        if (f.toObject().value("key").toString() == key)
            return f.toObject();
    return {};
}

QStringList keys_of(const QJsonObject& report) {
    QStringList keys;
    for (const QJsonValue& f : report.value("fields").toArray())
        keys << f.toObject().value("key").toString();
    return keys;
}

} // namespace

QString beside(const QString& report_path) {
    return QFileInfo(report_path).absolutePath() + QStringLiteral("/history.jsonl");
}

std::optional<QJsonObject> previous_report(const QString& report_path) {
    QString error;
    const std::optional<QByteArray> content = files::read_small(report_path, MAX_REPORT, error);
    if (!content)
        return std::nullopt;
    const QJsonObject report = QJsonDocument::fromJson(*content).object();
    if (report.value("command").toString() != QLatin1String("verify"))
        return std::nullopt;
    return report;
}

QJsonObject change(const std::optional<QJsonObject>& previous, const QJsonObject& current) {
    const QString before = previous ? previous->value("result").toString() : QString();
    const QString after = current.value("result").toString();
    QJsonArray fields;
    QStringList keys = keys_of(current);
    if (previous)
        for (const QString& key : keys_of(*previous))
            if (!keys.contains(key))
                keys << key;
    for (const QString& key : keys) {
        const QJsonObject was = previous ? field_by_key(*previous, key) : QJsonObject();
        const QJsonObject now = field_by_key(current, key);
        if (was.value("stored") == now.value("stored") &&
            was.value("system") == now.value("system"))
            continue;
        QJsonObject field{{"key", key},
                          {"recorded_before", was.value("stored")},
                          {"found_before", was.value("system")},
                          {"recorded", now.value("stored")},
                          {"found", now.value("system")}};
        if (now.contains("missing")) {
            field.insert("missing", now.value("missing"));
            field.insert("unexpected", now.value("unexpected"));
        }
        fields.append(field);
    }
    if (previous && before == after && fields.isEmpty())
        return {};
    return {{"time", current.value("time")},
            {"result", after},
            {"previous_result", previous ? QJsonValue(before) : QJsonValue(QJsonValue::Null)},
            {"fields", fields}};
}

QString since(const std::optional<QJsonObject>& previous, const QJsonObject& current,
              bool changed) {
    if (changed || !previous)
        return current.value("time").toString();
    // A report of an older mm-tool has no since: its own time is the best known.
    const QString kept = previous->value("since").toString();
    return kept.isEmpty() ? previous->value("time").toString() : kept;
}

Story read(const QString& path) {
    Story story;
    QString error;
    const std::optional<QByteArray> content = files::read_small(path, MAX_FILE, error);
    if (!content) {
        story.error = error;
        return story;
    }
    for (const QByteArray& line : content->split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains("dropped")) {
            story.dropped = object.value("dropped").toInteger();
            story.dropped_until = object.value("dropped_until").toString();
        } else if (object.value("time").isString() && object.value("result").isString()) {
            story.entries.append(object);
        } else {
            ++story.unreadable;
        }
    }
    return story;
}

void append(const QString& path, const QJsonObject& entry) {
    Story story = read(path);
    story.entries.append(entry);
    while (story.entries.size() > MAX_ENTRIES) {
        story.dropped_until = story.entries.takeFirst().value("time").toString();
        ++story.dropped;
    }
    QByteArray text;
    if (story.dropped > 0)
        text += QJsonDocument(
                    QJsonObject{{"dropped", story.dropped}, {"dropped_until", story.dropped_until}})
                    .toJson(QJsonDocument::Compact) +
                '\n';
    for (const QJsonObject& e : story.entries)
        text += QJsonDocument(e).toJson(QJsonDocument::Compact) + '\n';
    // The same readers as the kept report: it holds the same serial numbers.
    files::write_whole(path, text, 0640, "adm");
}

} // namespace history
