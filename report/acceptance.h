#pragma once

#include "check/check_configuration.h"
#include "report/classification.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// Changes an administrator accepted, one exact difference each: a repaired
// computer stays quiet until its record is rewritten, and only for the
// change that was accepted, never for the next one.
namespace acceptance {

// Where the service and mm-tool look for acceptances unless told otherwise.
inline const QString DEFAULT_FILE = QStringLiteral("/etc/mm-check/accepted.json");
// An acceptance ends within a year; one about to end warns for this long.
inline constexpr int MAX_DAYS = 366;
inline constexpr int WARNING_DAYS = 14;

struct Acceptance {
    QString field;
    QString recorded; // the record's value, as compared (normalised)
    QString found;    // the computer's value, as compared
    QString reason;   // a ticket, say
    QString by;
    QDate until;      // the last day it holds
    QString accepted; // when it was written, ISO 8601
};

// True once the acceptance's last day is less than WARNING_DAYS after `today`:
// the status warns and the hooks hear of it then.
inline bool ends_soon(const Acceptance& acceptance, const QDate& today) {
    return today.daysTo(acceptance.until) < WARNING_DAYS;
}

// The file's acceptances, or why none are used: the file and every folder
// above it are root's, and a file that anyone else could write or replace
// (a folder writable by others that is not sticky), that is reached through
// a link, holds a key twice, a blank reason or an end more than MAX_DAYS
// after `today` is refused whole, never applied.
struct Loaded {
    QList<Acceptance> list;
    QString refused; // empty: usable (a missing file is an empty list)
};
Loaded load(const QString& path, const QDate& today);

// Why the reader would refuse a file in `folder` for the folder's sake
// (or one above it); empty when it would not.
QString unsafe_folder(const QString& folder);

// One entry as the file holds it.
QJsonObject to_json(const Acceptance& acceptance);
// The file's layout around its entries.
QJsonObject document(const QJsonArray& entries);
// The file's text for `list`.
QByteArray serialise(const QList<Acceptance>& list);

// What the acceptances did to one check.
enum class State { used, expired, no_longer_applies };
struct Use {
    Acceptance acceptance;
    State state;
    QString message;
};
inline constexpr report::Named<State> STATES[] = {{State::used, "used"},
                                                  {State::expired, "expired"},
                                                  {State::no_longer_applies, "no_longer_applies"}};
QString state_name(State state);
std::optional<State> state_named(const QString& name);

// Marks the fields of a finished comparison that an acceptance in force
// covers exactly (both sides equal, the date not passed) and tells what
// happened to every acceptance: used, expired for a field that differs with
// those very values, or no longer applying (the field matches now, or
// differs otherwise).
QList<Use> apply(const QList<Acceptance>& list, QList<check_configuration::FieldResult>& fields,
                 const QDate& today);

// The values as compared, for an acceptance of `field`.
QString compared(const QString& value);

} // namespace acceptance
