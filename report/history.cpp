#include "report/history.h"

#include "common/files.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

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

} // namespace

QJsonObject to_json(const Entry& entry) {
    QJsonArray fields;
    for (const FieldChange& f : entry.fields) {
        QJsonObject field{{"key", f.key},
                          {"recorded_before", or_null(f.recorded_before)},
                          {"found_before", or_null(f.found_before)},
                          {"recorded", or_null(f.recorded)},
                          {"found", or_null(f.found)}};
        if (f.missing)
            field.insert("missing", QJsonArray::fromStringList(*f.missing));
        if (f.unexpected)
            field.insert("unexpected", QJsonArray::fromStringList(*f.unexpected));
        fields.append(field);
    }
    return {{"time", entry.time},
            {"result", report::result_name(entry.result)},
            {"previous_result", entry.previous_result
                                    ? QJsonValue(report::result_name(*entry.previous_result))
                                    : QJsonValue(QJsonValue::Null)},
            {"fields", fields}};
}

std::optional<Entry> entry_from_json(const QJsonObject& o) {
    Entry entry;
    const std::optional<report::Result> result = report::result_named(o.value("result").toString());
    bool ok = o.value("time").isString() && result.has_value();
    entry.time = o.value("time").toString();
    entry.result = result.value_or(report::Result::unreadable);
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
    if (!ok)
        return std::nullopt;
    return entry;
}

QString beside(const QString& report_path) {
    return QFileInfo(report_path).absolutePath() + QStringLiteral("/history.jsonl");
}

std::optional<report::Report> previous_report(const QString& report_path) {
    QString error;
    return report::read_kept(report_path, error);
}

std::optional<Entry> change(const std::optional<report::Report>& previous,
                            const report::Report& current) {
    Entry entry;
    entry.time = current.time.toUTC().toString(Qt::ISODate);
    entry.result = current.result;
    QStringList keys = keys_of(current);
    if (previous) {
        entry.previous_result = previous->result;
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
        if (stored(was) == stored(now) && system(was) == system(now))
            continue;
        entry.fields.append({key, stored(was), system(was), stored(now), system(now),
                             now ? now->missing : std::nullopt,
                             now ? now->unexpected : std::nullopt});
    }
    if (previous && previous->result == current.result && entry.fields.isEmpty())
        return std::nullopt;
    return entry;
}

QString since(const std::optional<report::Report>& previous, const report::Report& current,
              bool changed) {
    if (changed || !previous)
        return current.time.toUTC().toString(Qt::ISODate);
    // A report of an older mm-tool has no since: its own time is the best known.
    return previous->since.value_or(previous->time.toUTC().toString(Qt::ISODate));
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
        } else if (const std::optional<Entry> entry = entry_from_json(object)) {
            story.entries.append(*entry);
        } else {
            ++story.unreadable;
        }
    }
    return story;
}

QJsonObject to_json(const Story& story) {
    QJsonArray entries;
    for (const Entry& e : story.entries)
        entries.append(to_json(e));
    return {
        {"history", entries}, {"dropped", story.dropped}, {"unreadable_lines", story.unreadable}};
}

void append(const QString& path, const Entry& entry) {
    Story story = read(path);
    story.entries.append(entry);
    while (story.entries.size() > MAX_ENTRIES) {
        story.dropped_until = story.entries.takeFirst().time;
        ++story.dropped;
    }
    QByteArray text;
    if (story.dropped > 0)
        text += QJsonDocument(
                    QJsonObject{{"dropped", story.dropped}, {"dropped_until", story.dropped_until}})
                    .toJson(QJsonDocument::Compact) +
                '\n';
    for (const Entry& e : story.entries)
        text += QJsonDocument(to_json(e)).toJson(QJsonDocument::Compact) + '\n';
    // The same readers as the kept report: it holds the same serial numbers.
    files::write_whole(path, text, 0640, "adm");
}

} // namespace history
