/*
 * Builds the event that hooks receive and converts it for storage and for a hook's environment.
 * decide() joins the history's entry for a run with a comparison of acceptance states, and gives
 * nothing when neither has news; test() wraps the last kept report instead. to_json() and
 * from_json() carry an Event through storage, and environment() flattens it into MM_CHECK_*
 * variables. The functions share no state: what one passes to the next travels in the Event.
 */
#include "report/events.h"

#include "common/text.h"

#include <QJsonArray>

namespace events {

namespace {

// A variable's value stays far below what execve takes and a mail header
// holds: a hook that wants everything reads the report.
constexpr qsizetype MAX_VALUE = 4096;

// Each field's acceptance state in a check of `report` (one acceptance per
// field).
QList<std::pair<QString, AcceptanceState>> states(const report::Report& report) {
    // Each report is judged on the local day of its own time, so an acceptance nobody touched can
    // still go from in_force to ending between two runs.
    const QDate day = report.time.toLocalTime().date();
    QList<std::pair<QString, AcceptanceState>> list;
    for (const acceptance::Use& use : report.acceptances)
        list.append({use.acceptance.field, state_of(use, day)});
    return list;
}

// Gives nothing when the field has no acceptance in that report, which acceptance_changes() reads
// as "none before" or "none now".
std::optional<AcceptanceState> state_for(const QList<std::pair<QString, AcceptanceState>>& list,
                                         const QString& field) {
    for (const auto& [key, state] : list)
        if (key == field)
            return state;
    return std::nullopt;
}

// Takes two passes: the current report's acceptances for new and changed states, then the previous
// report's for those that are gone. Without a previous report, every current acceptance counts as
// new.
QList<AcceptanceChange> acceptance_changes(const std::optional<report::Report>& previous,
                                           const report::Report& current) {
    const auto before = previous ? states(*previous) : QList<std::pair<QString, AcceptanceState>>();
    const auto now = states(current);
    QList<AcceptanceChange> changes;
    for (const acceptance::Use& use : current.acceptances) {
        const QString& field = use.acceptance.field;
        const std::optional<AcceptanceState> was = state_for(before, field);
        // Comparing the optionals also catches a new acceptance: `was` is empty while the state
        // now is set, so they differ.
        if (was != state_for(now, field))
            changes.append(
                {field, use.acceptance.reason, use.acceptance.until, was, state_for(now, field)});
    }
    // An acceptance that is gone has its reason and last day only in the previous report, so they
    // are taken from there, with an empty state for now.
    if (previous)
        for (const acceptance::Use& use : previous->acceptances)
            if (!state_for(now, use.acceptance.field))
                changes.append({use.acceptance.field, use.acceptance.reason, use.acceptance.until,
                                state_for(before, use.acceptance.field), std::nullopt});
    return changes;
}

QJsonValue or_null(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

std::optional<QString> result_text(const std::optional<report::Result>& result) {
    return result ? std::optional<QString>(report::result_name(*result)) : std::nullopt;
}

std::optional<QString> state_text(const std::optional<AcceptanceState>& state) {
    return state ? std::optional<QString>(acceptance_state_name(*state)) : std::nullopt;
}

// A member naming a value of `named`, or null; `ok` turns false for any
// other name or type.
template <typename T>
std::optional<T> named_or_null(const QJsonValue& v, std::optional<T> (*named)(const QString&),
                               bool& ok) {
    // Null and absent both mean "no value" and leave `ok` as it was.
    if (v.isNull() || v.isUndefined())
        return std::nullopt;
    const std::optional<T> value = named(v.toString());
    // `ok` can only go from true to false here, so a caller can pass one flag through many members
    // and test it once at the end.
    ok = ok && v.isString() && value.has_value();
    return value;
}

std::optional<Kind> kind_named(const QString& name) {
    return report::value_in(KINDS, name);
}

QString acceptance_line(const AcceptanceChange& a) {
    const auto said = [](const std::optional<AcceptanceState>& s) {
        return s ? acceptance_state_name(*s) : QStringLiteral("none");
    };
    // The five-argument arg() replaces all places in one pass, so a "%1" inside an administrator's
    // reason is kept as text. A new acceptance of field "bios" starts "bios: none -> in_force (".
    return QStringLiteral("%1: %2 -> %3 (%4, until %5)")
        .arg(a.field, said(a.before), said(a.now), a.reason, a.until.toString(Qt::ISODate));
}

// Lists what still needs attention: beside plain mismatches, this includes fields not stored,
// untrusted or hit by a failed tool. Accepted differences are left out.
QStringList unmatched(const std::optional<report::Report>& r) {
    QStringList keys;
    if (r)
        for (const report::Field& f : r->fields)
            if (f.status != report::FieldStatus::match && f.status != report::FieldStatus::accepted)
                keys << f.key;
    return keys;
}

// Assembles one sentence from the parts that are present. A change from match to mismatch in the
// field "bios" reads "Hardware check: mismatch, was match; changed: bios", followed by one clause
// for each acceptance change.
QString summary(const Event& e) {
    QString line = e.kind == Kind::test ? QStringLiteral("Test of the hardware check's hooks")
                                        : QStringLiteral("Hardware check: ");
    if (e.kind == Kind::test)
        line += e.result ? QStringLiteral("; the last result: ") + report::result_name(*e.result)
                         : QStringLiteral("; no check kept yet");
    else if (e.result)
        line +=
            report::result_name(*e.result) +
            (e.previous_result ? QStringLiteral(", was ") + report::result_name(*e.previous_result)
                               : QStringLiteral(", the first check kept"));
    if (!e.changed_fields.isEmpty())
        line += QStringLiteral("; changed: ") + e.changed_fields.join(QStringLiteral(", "));
    for (const AcceptanceChange& a : e.acceptances)
        line += QStringLiteral("; acceptance of ") + acceptance_line(a);
    return line;
}

} // namespace

QString acceptance_state_name(AcceptanceState state) {
    return report::name_in(ACCEPTANCE_STATES, state);
}

std::optional<AcceptanceState> acceptance_state_named(const QString& name) {
    return report::value_in(ACCEPTANCE_STATES, name);
}

AcceptanceState state_of(const acceptance::Use& use, const QDate& day) {
    // The day matters only to a used acceptance, which it splits into ending and in_force. Whether
    // one has expired was already settled in `use.state` and is not worked out again here.
    switch (use.state) {
    case acceptance::State::used:
        return acceptance::ends_soon(use.acceptance, day) ? AcceptanceState::ending
                                                          : AcceptanceState::in_force;
    case acceptance::State::expired:
        return AcceptanceState::ended;
    case acceptance::State::no_longer_applies:
        break;
    }
    return AcceptanceState::no_longer_applies;
}

std::optional<Event> decide(const std::optional<history::Entry>& change,
                            const std::optional<report::Report>& kept,
                            const report::Report& current) {
    Event event;
    event.time = current.time.toUTC().toString(Qt::ISODate);
    event.result = current.result;
    event.report = current;
    // When there is a history entry, its answer stands even if it is empty, which marks the first
    // run kept. The kept report is asked only when there is no entry, as when just an acceptance
    // changed; the result is then the same as before.
    event.previous_result = change ? change->previous_result
                            : kept ? std::optional(kept->result)
                                   : std::nullopt;
    // The first run kept has every field "changed" from nothing: none is news.
    if (change && change->previous_result)
        for (const history::FieldChange& f : change->fields)
            event.changed_fields << f.key;
    event.acceptances = acceptance_changes(kept, current);
    // Acceptances can change state while the result and values stay the same, so a missing history
    // entry alone does not rule out an event.
    if (!change && event.acceptances.isEmpty())
        return std::nullopt;
    return event;
}

// The previous result, changed fields and acceptances stay empty, since a test reports no change.
// With no kept report the result is empty too, and summary() then says that no check was kept yet.
Event test(const QDateTime& now, const std::optional<report::Report>& kept) {
    Event event;
    event.kind = Kind::test;
    event.time = now.toUTC().toString(Qt::ISODate);
    event.report = kept;
    if (kept)
        event.result = kept->result;
    return event;
}

QJsonObject to_json(const Event& e) {
    QJsonArray acceptances;
    for (const AcceptanceChange& a : e.acceptances)
        acceptances.append(QJsonObject{{"field", a.field},
                                       {"reason", a.reason},
                                       {"until", a.until.toString(Qt::ISODate)},
                                       {"previous_state", or_null(state_text(a.before))},
                                       {"state", or_null(state_text(a.now))}});
    // Every member is written, with null for what is absent, because from_json() refuses an object
    // without its two arrays.
    return {{"event", report::name_in(KINDS, e.kind)},
            {"time", e.time},
            {"result", or_null(result_text(e.result))},
            {"previous_result", or_null(result_text(e.previous_result))},
            {"changed_fields", QJsonArray::fromStringList(e.changed_fields)},
            {"acceptances", acceptances},
            {"report",
             e.report ? QJsonValue(report::to_json(*e.report)) : QJsonValue(QJsonValue::Null)}};
}

// Reads the whole object while gathering failures in `ok`, then accepts or refuses it as a whole,
// so a caller never gets a half-read event.
std::optional<Event> from_json(const QJsonObject& o) {
    Event e;
    const std::optional<Kind> kind = kind_named(o.value("event").toString());
    bool ok = kind.has_value() && o.value("time").isString() &&
              o.value("changed_fields").isArray() && o.value("acceptances").isArray();
    // The fallback is never seen by a caller: without a known kind `ok` is already false.
    e.kind = kind.value_or(Kind::change);
    e.time = o.value("time").toString();
    e.result = named_or_null(o.value("result"), report::result_named, ok);
    e.previous_result = named_or_null(o.value("previous_result"), report::result_named, ok);
    // A member that is not an array gives an empty one here, so the loop is skipped and the
    // earlier isArray() test decides.
    for (const QJsonValue& key : o.value("changed_fields").toArray()) {
        ok = ok && key.isString();
        e.changed_fields << key.toString();
    }
    for (const QJsonValue& value : o.value("acceptances").toArray()) {
        const QJsonObject a = value.toObject();
        const QDate until = QDate::fromString(a.value("until").toString(), Qt::ISODate);
        // The last day must parse as an ISO date; an invalid one refuses the whole event rather
        // than giving an acceptance without an end.
        ok = ok && value.isObject() && a.value("field").isString() && until.isValid();
        e.acceptances.append({a.value("field").toString(), a.value("reason").toString(), until,
                              named_or_null(a.value("previous_state"), acceptance_state_named, ok),
                              named_or_null(a.value("state"), acceptance_state_named, ok)});
    }
    // Only an explicit null means "no report". An absent member is undefined, not null, and goes
    // on to verify_report() as an empty object.
    if (!o.value("report").isNull()) {
        e.report = report::verify_report(o.value("report").toObject());
        ok = ok && e.report.has_value();
    }
    if (!ok)
        return std::nullopt;
    return e;
}

QByteArrayList environment(const Event& e, const QString& id) {
    QStringList acceptances;
    for (const AcceptanceChange& a : e.acceptances)
        acceptances << acceptance_line(a);
    // Absent values become empty strings, so a hook finds the same set of variables for any event
    // and can tell "nothing" by an empty value.
    const std::pair<const char*, QString> variables[] = {
        {"EVENT", report::name_in(KINDS, e.kind)},
        {"EVENT_ID", id},
        {"TIME", e.time},
        {"RESULT", result_text(e.result).value_or(QString())},
        {"PREVIOUS_RESULT", result_text(e.previous_result).value_or(QString())},
        {"EXIT_STATUS", e.report ? QString::number(e.report->exit_status) : QString()},
        {"SINCE", e.report ? e.report->since.value_or(QString()) : QString()},
        {"FIELDS", unmatched(e.report).join(u',')},
        {"CHANGED_FIELDS", e.changed_fields.join(u',')},
        {"ACCEPTANCES", acceptances.join(QStringLiteral("; "))},
        {"SUMMARY", summary(e)},
    };
    QByteArrayList list;
    // Escaping comes before the cut, so the limit applies to the longer, escaped text. It counts
    // UTF-16 units, not bytes: at up to three UTF-8 bytes each, a value can take 12288 bytes.
    for (const auto& [name, value] : variables)
        list << QByteArray("MM_CHECK_") + name + '=' +
                    text::escaped(value).left(MAX_VALUE).toUtf8();
    return list;
}

} // namespace events
