#pragma once

#include "report/history.h"
#include "report/report.h"

#include <QByteArrayList>
#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the daily check tells the administrator's hooks: one event when a
// run differs from the history's last entry (its result, a field's recorded
// or found value) or an acceptance's state changed, and a test event on
// demand.
namespace events {

// An acceptance as an administrator is told of it: a used one is ending
// once its last day is less than acceptance::WARNING_DAYS away.
enum class AcceptanceState { in_force, ending, ended, no_longer_applies };
inline constexpr report::Named<AcceptanceState> ACCEPTANCE_STATES[] = {
    {AcceptanceState::in_force, "in_force"},
    {AcceptanceState::ending, "ending"},
    {AcceptanceState::ended, "ended"},
    {AcceptanceState::no_longer_applies, "no_longer_applies"}};
QString acceptance_state_name(AcceptanceState state);
std::optional<AcceptanceState> acceptance_state_named(const QString& name);

// The state of `use` in a check made on `day`.
AcceptanceState state_of(const acceptance::Use& use, const QDate& day);

// One acceptance whose state is not what it was in the last run kept.
struct AcceptanceChange {
    QString field;
    QString reason;
    QDate until;
    std::optional<AcceptanceState> before; // nothing: there was none
    std::optional<AcceptanceState> now;    // nothing: there is none any more
};

enum class Kind { change, test };
inline constexpr report::Named<Kind> KINDS[] = {{Kind::change, "change"}, {Kind::test, "test"}};

struct Event {
    Kind kind = Kind::change;
    QString time; // the run's, or when the test was sent; ISO 8601
    // The run's; a test's is the last kept report's (nothing without one).
    std::optional<report::Result> result;
    std::optional<report::Result> previous_result; // nothing: no run kept before
    QStringList changed_fields;                    // whose recorded or found value changed
    QList<AcceptanceChange> acceptances;
    std::optional<report::Report> report; // what the hooks read on standard input
};

// The event for `current`, or nothing when neither the result, nor a
// field's values, nor an acceptance's state changed. `change` is the
// history's entry for this run (nothing: the result and values are those of
// its last entry; an entry without a previous result: the first run kept,
// an event too); acceptances are compared with those of `kept`, the run
// kept before.
std::optional<Event> decide(const std::optional<history::Entry>& change,
                            const std::optional<report::Report>& kept,
                            const report::Report& current);

// A test event carrying the last kept report, when there is one.
Event test(const QDateTime& now, const std::optional<report::Report>& kept);

QJsonObject to_json(const Event& event);
// An event read back; nothing when the object is not one.
std::optional<Event> from_json(const QJsonObject& object);

// The environment a hook gets for the event `id`: MM_CHECK_* variables,
// each value one line (control characters escaped) of bounded length.
QByteArrayList environment(const Event& event, const QString& id);

} // namespace events
