#include "report/acceptance.h"

#include "common/files.h"
#include "common/trust.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace acceptance {

namespace cc = check_configuration;

namespace {

// Far more than any administrator accepts; a file beyond it is not ours.
constexpr qint64 MAX_FILE = 256 * 1024;

std::optional<Acceptance> from_json(const QJsonValue& value) {
    const QJsonObject o = value.toObject();
    const auto text = [&](const char* name) { return o.value(name).toString(); };
    Acceptance a{text("field"),   text("recorded"), text("found"),
                 text("reason"),  text("by"),       QDate::fromString(text("until"), Qt::ISODate),
                 text("accepted")};
    if (!cc::FIELD_KEYS.contains(a.field) || !o.value("recorded").isString() ||
        !o.value("found").isString() || a.reason.isEmpty() || !a.until.isValid())
        return std::nullopt;
    return a;
}

} // namespace

Loaded load(const QString& path) {
    Loaded loaded;
    if (!QFile::exists(path))
        return loaded;
    const auto refuse = [&](const QString& why) {
        loaded.refused = QStringLiteral("the acceptances in %1 are not used: %2").arg(path, why);
        return loaded;
    };
    // The folder too: whoever may replace the file decides what is accepted.
    const QString folder_problem = trust::not_roots(QFileInfo(path).absolutePath());
    const QString file_problem = trust::not_roots(path);
    if (!file_problem.isEmpty())
        return refuse(file_problem);
    if (!folder_problem.isEmpty())
        return refuse(QStringLiteral("its folder: ") + folder_problem);
    QString error;
    const std::optional<QByteArray> content = files::read_small(path, MAX_FILE, error);
    if (!content)
        return refuse(error);
    const QJsonObject document = QJsonDocument::fromJson(*content).object();
    if (!document.value("accepted").isArray())
        return refuse(QStringLiteral("it holds no list \"accepted\""));
    for (const QJsonValue& value : document.value("accepted").toArray()) {
        const std::optional<Acceptance> a = from_json(value);
        if (!a)
            return refuse(QStringLiteral("an entry lacks a known field, its values, a reason or "
                                         "an end date"));
        loaded.list.append(*a);
    }
    return loaded;
}

QByteArray serialise(const QList<Acceptance>& list) {
    QJsonArray array;
    for (const Acceptance& a : list)
        array.append(QJsonObject{{"field", a.field},
                                 {"recorded", a.recorded},
                                 {"found", a.found},
                                 {"reason", a.reason},
                                 {"by", a.by},
                                 {"until", a.until.toString(Qt::ISODate)},
                                 {"accepted", a.accepted}});
    return QJsonDocument(QJsonObject{{"format_version", 1}, {"accepted", array}}).toJson();
}

QString state_name(State state) {
    return report::name_in(STATES, state);
}

std::optional<State> state_named(const QString& name) {
    return report::value_in(STATES, name);
}

QString compared(const QString& value) {
    return cc::normalised(value);
}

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
        const bool exact =
            differs && field->stored_normalised == a.recorded && compared(field->system) == a.found;
        if (exact && a.until >= today) {
            field->accepted = true;
            uses.append({a, State::used, named + QStringLiteral(" is in force")});
        } else if (exact) {
            uses.append({a, State::expired,
                         named + QStringLiteral(" has ended: the field counts as a mismatch "
                                                "again")});
        } else {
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
