/*
 * Reads and writes the file of accepted differences and decides which of them cover the fields of
 * a comparison. load turns the file into a list and stops at the first thing wrong, giving the
 * reason in `refused`. apply takes such a list with the compared fields, marks the covered ones in
 * place and returns one Use per acceptance. from_json and to_json must agree on key names and date
 * format, since what serialise writes is what load reads next.
 */
#include "report/acceptance.h"

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "common/trust.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace acceptance {

namespace cc = check_configuration;

namespace {

// Far more than any administrator accepts; a file beyond it is not ours.
constexpr qint64 MAX_FILE = 256 * 1024;

// The first key that one object of `json` holds twice, or empty. Qt's
// parser keeps one of them silently, so that {"accepted": [...],
// "accepted": []} would drop every acceptance without a word.
QString duplicate_key(const QByteArray& json) {
    // Both stacks grow and shrink together; a list gets a set too, which stays empty. Each object
    // has its own set, so "field" in two entries is no duplicate, nor is the "b" in
    // {"a":{"b":1},"b":2}.
    QList<QSet<QString>> objects; // the keys seen, per object open
    QList<bool> in_object;        // per bracket open: an object, or a list
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (c == '{' || c == '[') {
            in_object << (c == '{');
            objects << QSet<QString>();
        } else if ((c == '}' || c == ']') && !in_object.isEmpty()) {
            in_object.removeLast();
            objects.removeLast();
        } else if (c == '"') {
            // A backslash skips the character after it, so the escaped quote in "a\"b" does not
            // end the string. Brackets inside strings are passed over as well, since the scan goes
            // on after the closing quote.
            qsizetype end = i + 1;
            while (end < json.size() && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            const QByteArray token = json.mid(i, end + 1 - i);
            i = end;
            qsizetype after = end + 1;
            while (after < json.size() && QByteArray(" \t\r\n").contains(json.at(after)))
                ++after;
            // A string is a key only directly inside an object and with a colon after it; other
            // strings are values and may repeat.
            if (in_object.isEmpty() || !in_object.last() || after >= json.size() ||
                json.at(after) != ':')
                continue;
            // The key as the parser reads it, escapes undone.
            const QString key =
                QJsonDocument::fromJson("[" + token + "]").array().first().toString();
            if (objects.last().contains(key))
                return key;
            objects.last().insert(key);
        }
    }
    return {};
}

// An entry of the file, or why it cannot be used.
std::optional<Acceptance> from_json(const QJsonValue& value, const QDate& today, QString& why) {
    // A value of the wrong type reads as an empty object or an empty string, so such an entry
    // fails one of the tests below.
    const QJsonObject o = value.toObject();
    const auto text = [&](const char* name) { return o.value(name).toString(); };
    Acceptance a{text("field"),   text("recorded"), text("found"),
                 text("reason"),  text("by"),       QDate::fromString(text("until"), Qt::ISODate),
                 text("accepted")};
    // The first rule broken gives the reason. The two values need only be strings, as an empty one
    // is allowed. An end in the past passes too, so that apply can still report the acceptance as
    // expired.
    if (!cc::FIELD_KEYS.contains(a.field))
        why = QStringLiteral("it names no known field");
    else if (!o.value("recorded").isString() || !o.value("found").isString())
        why = QStringLiteral("it lacks the recorded or the found value");
    else if (text::trim(a.reason).isEmpty())
        why = QStringLiteral("its reason is blank");
    else if (!a.until.isValid())
        why = QStringLiteral("it has no end date (YYYY-MM-DD)");
    else if (today.daysTo(a.until) > MAX_DAYS)
        why = QStringLiteral("its end %1 is more than %2 days ahead")
                  .arg(a.until.toString(Qt::ISODate))
                  .arg(MAX_DAYS);
    // The outcome hangs on `why` alone, so it must be empty when this is called.
    return why.isEmpty() ? std::optional(a) : std::nullopt;
}

} // namespace

// Callers must look at `refused` before `list`: when a later entry is bad, the entries before it
// are already in the list.
Loaded load(const QString& path, const QDate& today) {
    Loaded loaded;
    const auto refuse = [&](const QString& why) {
        loaded.refused = QStringLiteral("the acceptances in %1 are not used: %2").arg(path, why);
        return loaded;
    };
    QString why;
    const Fd fd = trust::open_trusted(path, true, why);
    // No descriptor and no reason means there is no file, which counts as nothing accepted.
    if (!fd.valid())
        return why.isEmpty() ? loaded : refuse(why);
    // Asks for one byte more than allowed, so that a file of exactly 262144 bytes passes and a
    // larger one shows by its size.
    const std::optional<QByteArray> content = files::read_up_to(fd.get(), MAX_FILE + 1);
    if (!content)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    if (content->size() > MAX_FILE)
        return refuse(QStringLiteral("it is larger than %1 bytes").arg(MAX_FILE));
    // Text that is not JSON gives an empty object, so it is refused here for lacking the list.
    const QJsonObject document = QJsonDocument::fromJson(*content).object();
    if (!document.value("accepted").isArray())
        return refuse(QStringLiteral("it holds no list \"accepted\""));
    // Runs after the parser has accepted the text, so the scan can count on brackets that pair up.
    if (const QString twice = duplicate_key(*content); !twice.isEmpty())
        return refuse(QStringLiteral("the key \"%1\" appears twice in one object").arg(twice));
    const QJsonArray entries = document.value("accepted").toArray();
    for (qsizetype n = 0; n < entries.size(); ++n) {
        const std::optional<Acceptance> a = from_json(entries.at(n), today, why);
        if (!a)
            return refuse(QStringLiteral("entry %1: %2").arg(n + 1).arg(why));
        loaded.list.append(*a);
    }
    return loaded;
}

// Opens the folder with the same function load uses for the file, so the two agree on what is
// refused. A folder that fails to open without a reason is missing, and that is turned into a
// reason here.
QString unsafe_folder(const QString& folder) {
    QString why;
    const Fd fd = trust::open_trusted(folder, false, why);
    return fd.valid() || !why.isEmpty() ? why : QStringLiteral("%1 does not exist").arg(folder);
}

QJsonObject to_json(const Acceptance& a) {
    return {{"field", a.field},
            {"recorded", a.recorded},
            {"found", a.found},
            {"reason", a.reason},
            {"by", a.by},
            {"until", a.until.toString(Qt::ISODate)},
            {"accepted", a.accepted}};
}

QJsonObject document(const QJsonArray& entries) {
    return {{"format_version", 1}, {"accepted", entries}};
}

// Entries keep the order of `list`, and an empty list gives a document with an empty array.
QByteArray serialise(const QList<Acceptance>& list) {
    QJsonArray array;
    for (const Acceptance& a : list)
        array.append(to_json(a));
    return QJsonDocument(document(array)).toJson();
}

// This and state_named share the STATES table, so a new State needs a row there to have a name in
// both directions.
QString state_name(State state) {
    return report::name_in(STATES, state);
}

std::optional<State> state_named(const QString& name) {
    return report::value_in(STATES, name);
}

// accept stores the found value in this form.
QString compared(const QString& value) {
    return cc::normalised(value);
}

// Returns the uses in the order of `list`, one for each acceptance, and callers may pair them by
// index. `fields` is changed only by setting `accepted`, which is never cleared here.
QList<Use> apply(const QList<Acceptance>& list, QList<cc::FieldResult>& fields,
                 const QDate& today) {
    QList<Use> uses;
    for (const Acceptance& a : list) {
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const cc::FieldResult& f) { return f.key == a.field; });
        const QString named = QStringLiteral("the acceptance of %1 (%2, until %3)")
                                  .arg(a.field, a.reason, a.until.toString(Qt::ISODate));
        // Only a difference between two values that were both read can be
        // accepted: a broken tool or an untrusted value is never quieted.
        const bool differs = field != fields.end() && field->stored && !field->match &&
                             !field->tool_failed && !field->untrusted;
        // Compared as the check compares: list items in any order.
        const bool exact = differs && cc::same_values(a.field, *field->stored, a.recorded) &&
                           cc::same_values(a.field, field->system, a.found);
        // The last day still counts: an end today is in force, an end yesterday has expired. With
        // A accepted as having become B, a computer that now shows C is not exact and stays a
        // mismatch whatever the date.
        if (exact && a.until >= today) {
            field->accepted = true;
            uses.append({a, State::used, named + QStringLiteral(" is in force")});
        } else if (exact) {
            uses.append({a, State::expired,
                         named + QStringLiteral(" has ended: the field counts as a mismatch "
                                                "again")});
        } else {
            // Only the wording depends on this. A field that is absent, untrusted or whose tool
            // failed gets the second message, since none of its values could be held against the
            // acceptance.
            const bool matches = field != fields.end() && field->match;
            uses.append({a, State::no_longer_applies,
                         named + (matches ? QStringLiteral(" no longer applies: the field "
                                                           "matches the record now")
                                          : QStringLiteral(" no longer applies: the field's "
                                                           "values are not those accepted"))});
        }
    }
    return uses;
}

} // namespace acceptance
