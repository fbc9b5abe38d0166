/*
 * Converts mm-tool's reports and attempt records to JSON and rebuilds verify reports and attempts
 * from it. On the way out, to_json writes the common members and then those of the report's
 * command. On the way back, read_kept fetches a bounded file, verify_report goes through its
 * object with a Reader, and read_attempt does the same for an attempt. One `ok` flag is shared by
 * Reader and its caller and checked once at the end, so a caller gets a complete value or nothing.
 * Member names are literals on both sides, so a renamed member has to change in the writer and the
 * reader together.
 */
#include "report/report.h"

#include "common/files.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace report {

namespace {

// A kept report is a few kilobytes; anything much larger is not one.
constexpr qint64 MAX_REPORT = 1024 * 1024;

// Nothing becomes null, so the member stays present in the object. A text that is set but empty is
// written as "" and so stays distinct from nothing when text_or_null reads it back.
QJsonValue or_null(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// The condition tests whether the flag is set, not its value: a flag holding false is written as
// false, and only an unset one becomes null.
QJsonValue or_null(const std::optional<bool>& flag) {
    return flag ? QJsonValue(*flag) : QJsonValue(QJsonValue::Null);
}

QJsonArray files_json(const QList<FileRead>& files) {
    QJsonArray array;
    for (const FileRead& f : files)
        array.append(QJsonObject{{"id", f.id}, {"text", f.text}, {"size", f.text.toUtf8().size()}});
    return array;
}

QJsonArray inventory_json(const QList<InventoryField>& fields) {
    QJsonArray array;
    for (const InventoryField& f : fields)
        array.append(QJsonObject{{"key", f.key},
                                 {"value", f.value},
                                 {"untrusted", f.untrusted},
                                 {"tool_failed", f.tool_failed}});
    return array;
}

QJsonArray fields_json(const QList<Field>& fields) {
    QJsonArray array;
    for (const Field& f : fields) {
        QJsonObject field{{"key", f.key},
                          {"stored", or_null(f.stored)},
                          {"stored_normalised", or_null(f.stored_normalised)},
                          {"system", f.system},
                          {"status", field_status_name(f.status)}};
        // The lists are left out when unset, not written as null, because texts_if_any takes only
        // an absent member for nothing and refuses null. A list that is set but empty is still
        // written, as [].
        if (f.missing)
            field.insert("missing", QJsonArray::fromStringList(*f.missing));
        if (f.unexpected)
            field.insert("unexpected", QJsonArray::fromStringList(*f.unexpected));
        array.append(field);
    }
    return array;
}

// Flattens each use: the state sits beside the acceptance's own members in one object, and
// verify_report splits them again.
QJsonArray acceptances_json(const QList<acceptance::Use>& uses) {
    QJsonArray array;
    for (const acceptance::Use& u : uses)
        array.append(QJsonObject{{"field", u.acceptance.field},
                                 {"recorded", u.acceptance.recorded},
                                 {"found", u.acceptance.found},
                                 {"reason", u.acceptance.reason},
                                 {"by", u.acceptance.by},
                                 {"until", u.acceptance.until.toString(Qt::ISODate)},
                                 {"state", acceptance::state_name(u.state)}});
    return array;
}

// A message's text goes out under the name "string"; verify_report reads it back by that name.
QJsonArray messages_json(const QList<Message>& messages) {
    QJsonArray array;
    for (const Message& m : messages)
        array.append(QJsonObject{{"severity", m.severity}, {"string", m.text}});
    return array;
}

// Reading back: every member's type is checked, since a kept report is a
// file anyone with the right could have edited; `ok` turns false at the
// first one that is not what the writer writes.
class Reader {
  public:
    // Holds the caller's flag by reference, so the flag must outlive the reader, and the caller
    // may lower it between reads. Each read combines its check with the old value, so a later good
    // member cannot turn it true again.
    explicit Reader(bool& ok) : ok_(ok) {}

    // A member that is absent reads as empty: a reader that does not need
    // it (status needs a field's key and status only) takes a shorter report.
    QString text(const QJsonObject& o, const char* name) {
        const QJsonValue v = o.value(QLatin1String(name));
        // Null is refused here, unlike in text_or_null: only a string or an absent member passes.
        ok_ = ok_ && (v.isString() || v.isUndefined());
        return v.toString();
    }
    std::optional<QString> text_or_null(const QJsonObject& o, const char* name) {
        const QJsonValue v = o.value(QLatin1String(name));
        if (v.isNull() || v.isUndefined())
            return std::nullopt;
        // A wrong type still returns a value, the empty string; the lowered flag is what makes the
        // caller discard it.
        ok_ = ok_ && v.isString();
        return v.toString();
    }
    std::optional<bool> flag_or_null(const QJsonObject& o, const char* name) {
        const QJsonValue v = o.value(QLatin1String(name));
        if (v.isNull() || v.isUndefined())
            return std::nullopt;
        ok_ = ok_ && v.isBool();
        return v.toBool();
    }
    // Tells three cases apart: an absent member gives nothing, an empty array gives an empty list,
    // and anything that is not an array, null included, lowers the flag. One item that is not a
    // string is enough to refuse the whole report.
    std::optional<QStringList> texts_if_any(const QJsonObject& o, const char* name) {
        const QJsonValue v = o.value(QLatin1String(name));
        if (v.isUndefined())
            return std::nullopt;
        ok_ = ok_ && v.isArray();
        QStringList list;
        for (const QJsonValue& item : v.toArray()) {
            ok_ = ok_ && item.isString();
            list << item.toString();
        }
        return list;
    }
    // The objects of an array member; a missing member is an empty list
    // (an older format's report lacks what came later).
    QList<QJsonObject> objects(const QJsonObject& o, const char* name) {
        const QJsonValue v = o.value(QLatin1String(name));
        ok_ = ok_ && (v.isArray() || v.isUndefined());
        QList<QJsonObject> list;
        for (const QJsonValue& item : v.toArray()) {
            // An item of another type is added as an empty object, so the callers' loops need no
            // check of their own; the flag is already false by then.
            ok_ = ok_ && item.isObject();
            list << item.toObject();
        }
        return list;
    }
    // Takes the outcome of looking up an enum by name. An unknown name lowers the flag, and T{}
    // merely fills the place until the caller returns nothing.
    template <typename T> T named(std::optional<T> value) {
        ok_ = ok_ && value.has_value();
        return value.value_or(T{});
    }

  private:
    bool& ok_;
};

} // namespace

// The command decides which members follow the common ones, so a verify report has no "files" and
// a read report has no "result". An empty command is written as null. The time is converted to UTC
// and written in whole seconds: 12:00:00.700 at UTC+3 becomes 09:00:00Z, and the fraction is lost
// on reading back.
QJsonObject to_json(const Report& r) {
    QJsonObject o{
        {"format_version", FORMAT_VERSION},
        {"tool", QJsonObject{{"name", "mm-tool"}, {"version", r.tool_version}}},
        {"command", r.command.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.command)},
        {"argv", QJsonArray::fromStringList(r.argv)},
        {"time", r.time.toUTC().toString(Qt::ISODate)},
        {"machine_id", or_null(r.machine_id)},
        {"port", or_null(r.port)},
        {"exit_status", r.exit_status},
        {"error",
         r.error ? QJsonValue(QJsonObject{{"code", r.error->code}, {"message", r.error->message}})
                 : QJsonValue(QJsonValue::Null)},
        {"messages", messages_json(r.messages)},
    };
    if (r.command == QLatin1String("read"))
        o.insert("files", files_json(r.files));
    if (r.command == QLatin1String("inventory")) {
        o.insert("fields", inventory_json(r.inventory));
        o.insert("device_record", or_null(r.device_record));
        o.insert("components_record", or_null(r.components_record));
    }
    if (r.command == QLatin1String("verify")) {
        o.insert("result", result_name(r.result));
        o.insert("since", or_null(r.since));
        o.insert("changed", or_null(r.changed));
        o.insert("acceptances", acceptances_json(r.acceptances));
        o.insert("fields", fields_json(r.fields));
        o.insert("match", or_null(r.match));
        o.insert("verdict_text", or_null(r.verdict_text));
    }
    return o;
}

QByteArray compact(const Report& report) {
    return QJsonDocument(to_json(report)).toJson(QJsonDocument::Compact);
}

std::optional<Report> verify_report(const QJsonObject& o) {
    // Starts from the command, so another command's report is refused however well its members
    // read. The flag has to be declared before the reader that refers to it.
    bool ok = o.value("command").toString() == QLatin1String("verify");
    Reader read(ok);
    Report r;
    r.command = read.text(o, "command");
    // Read without the reader: a missing or mistyped version becomes empty, and a missing exit
    // status further down becomes 0, neither of which refuses the report.
    r.tool_version = o.value("tool").toObject().value("version").toString();
    r.time = QDateTime::fromString(read.text(o, "time"), Qt::ISODate);
    // The reader lets an absent time through as empty text, which parses to an invalid time; this
    // check is what makes the time mandatory.
    ok = ok && r.time.isValid();
    r.exit_status = o.value("exit_status").toInt();
    r.result = read.named(result_named(read.text(o, "result")));
    r.since = read.text_or_null(o, "since");
    r.changed = read.flag_or_null(o, "changed");
    r.match = read.flag_or_null(o, "match");
    r.verdict_text = read.text_or_null(o, "verdict_text");
    r.port = read.text_or_null(o, "port");
    r.machine_id = read.text_or_null(o, "machine_id");
    r.argv = read.texts_if_any(o, "argv").value_or(QStringList());
    // A check without an error has null here, which is not an object and leaves r.error unset.
    if (o.value("error").isObject()) {
        const QJsonObject e = o.value("error").toObject();
        r.error = Error{read.text(e, "code"), read.text(e, "message")};
    }
    for (const QJsonObject& m : read.objects(o, "messages"))
        r.messages.append({read.text(m, "severity"), read.text(m, "string")});
    // The braces fill Field by position, so this order must follow the struct's declaration;
    // swapping two texts there would still compile and put values in the wrong members. The status
    // is looked up by name, the other members may be absent.
    for (const QJsonObject& f : read.objects(o, "fields"))
        r.fields.append({read.text(f, "key"), read.text_or_null(f, "stored"),
                         read.text_or_null(f, "stored_normalised"), read.text(f, "system"),
                         read.named(field_status_named(read.text(f, "status"))),
                         read.texts_if_any(f, "missing"), read.texts_if_any(f, "unexpected")});
    for (const QJsonObject& a : read.objects(o, "acceptances")) {
        acceptance::Use use;
        use.acceptance.field = read.text(a, "field");
        use.acceptance.recorded = read.text(a, "recorded");
        use.acceptance.found = read.text(a, "found");
        use.acceptance.reason = read.text(a, "reason");
        use.acceptance.by = read.text(a, "by");
        use.acceptance.until = QDate::fromString(read.text(a, "until"), Qt::ISODate);
        use.state = read.named(acceptance::state_named(read.text(a, "state")));
        r.acceptances.append(use);
    }
    // Checked only after everything is read, since a failed read never stops the loops above.
    if (!ok)
        return std::nullopt;
    return r;
}

// Sets `error` only when it returns nothing; on success the caller's text is left as it was.
std::optional<Report> read_kept(const QString& path, QString& error) {
    QString why;
    const std::optional<QByteArray> content = files::read_small(path, MAX_REPORT, why);
    if (!content) {
        error = QStringLiteral("cannot read %1: %2").arg(path, why);
        return std::nullopt;
    }
    // Content that is not JSON needs no case of its own: it parses to a null document, whose empty
    // object has no "verify" command and is refused.
    std::optional<Report> report = verify_report(QJsonDocument::fromJson(*content).object());
    if (!report)
        error = QStringLiteral("%1 is not a report of mm-tool verify").arg(path);
    return report;
}

// "report_kept" is derived from report_failure, not stored in Attempt: a failure text gives false,
// none gives true.
QByteArray compact(const Attempt& attempt) {
    return QJsonDocument(QJsonObject{{"time", attempt.time.toUTC().toString(Qt::ISODate)},
                                     {"result", result_name(attempt.result)},
                                     {"report_kept", !attempt.report_failure},
                                     {"report_failure", or_null(attempt.report_failure)},
                                     {"failures", QJsonArray::fromStringList(attempt.failures)}})
        .toJson(QJsonDocument::Compact);
}

std::optional<Attempt> read_attempt(const QString& path) {
    // A few hundred bytes; the failures' texts are bounded.
    constexpr qint64 MAX_ATTEMPT = 64 * 1024;
    QString error;
    const std::optional<QByteArray> content = files::read_small(path, MAX_ATTEMPT, error);
    if (!content)
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(*content).object();
    // Unlike most members, this one must be present and a boolean.
    bool ok = o.value("report_kept").isBool();
    Reader read(ok);
    Attempt attempt;
    attempt.time = QDateTime::fromString(read.text(o, "time"), Qt::ISODate);
    attempt.result = read.named(result_named(read.text(o, "result")));
    attempt.report_failure = read.text_or_null(o, "report_failure");
    // The two members must agree as the writer makes them. With "report_kept" false and a null
    // "report_failure" the comparison is false against true, and the record is refused.
    ok = ok && o.value("report_kept").toBool() == !attempt.report_failure;
    attempt.failures = read.texts_if_any(o, "failures").value_or(QStringList());
    if (!ok || !attempt.time.isValid())
        return std::nullopt;
    return attempt;
}

// Returns the first match if a key occurs twice. The pointer leads into report.fields, so it holds
// only while that report lives and its list is unchanged; do not pass a temporary and keep the
// result.
const Field* field(const Report& report, const QString& key) {
    for (const Field& f : report.fields)
        if (f.key == key)
            return &f;
    return nullptr;
}

} // namespace report
