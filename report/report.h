#pragma once

#include "report/acceptance.h"
#include "report/classification.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// mm-tool's JSON report as a type: the one place that writes its members and
// reads them back (the kept report of the daily check is one), so a member
// is named once whatever reads it. packaging/report.schema.json describes
// the same layout for scripts.
namespace report {

// The layout version; raised when a member changes meaning.
// 2: verify's `match` is null when the check could not be done; `result` and
// `messages` added.
// 3: verify's result and field status may be accepted; since, changed and
// acceptances added.
inline constexpr int FORMAT_VERSION = 3;

struct Error {
    // usage, module_not_found, module_busy, module_read_failed, collection_failed
    QString code;
    QString message;
};

struct Message {
    QString severity; // error, warning, information
    QString text;
};

// read: one file of the module.
struct FileRead {
    QString id;
    QString text;
    int size = 0; // the file's size on the module, before trimming
};

// inventory: one of this computer's values.
struct InventoryField {
    QString key;
    QString value;
    bool untrusted = false;
    bool tool_failed = false;
};

// verify: one field as compared.
struct Field {
    QString key;
    std::optional<QString> stored; // nothing: the record lacks the field
    std::optional<QString> stored_normalised;
    QString system;
    FieldStatus status = FieldStatus::match;
    // List fields: stored items the computer lacks, and items found that are
    // not stored; nothing for the other fields.
    std::optional<QStringList> missing;
    std::optional<QStringList> unexpected;
};

struct Report {
    QString tool_version;
    QString command; // empty: none was understood
    QStringList argv;
    QDateTime time;
    std::optional<QString> machine_id;
    std::optional<QString> port;
    int exit_status = 0;
    std::optional<Error> error;
    QList<Message> messages;
    QList<FileRead> files; // read
    // inventory
    QList<InventoryField> inventory;
    std::optional<QString> device_record;
    std::optional<QString> components_record;
    // verify
    Result result = Result::unreadable;
    std::optional<QString> since; // ISO 8601, with a kept report
    std::optional<bool> changed;  // with a kept report
    QList<acceptance::Use> acceptances;
    QList<Field> fields;
    std::optional<bool> match; // nothing when the check could not be done
    std::optional<QString> verdict_text;
};

QJsonObject to_json(const Report& report);
QByteArray compact(const Report& report); // on one line, as the kept report holds it

// A report of mm-tool verify read back, typed; nothing when `object` is not
// one (another command's, a member of the wrong type, an unknown name).
std::optional<Report> verify_report(const QJsonObject& object);

// The kept report at `path` (bounded), or why there is none: "cannot read
// PATH: ..." or "PATH is not a report of mm-tool verify".
std::optional<Report> read_kept(const QString& path, QString& error);

// What the last verify that was asked to keep its report tried, kept where
// a full state folder cannot stop it (the service's runtime folder, in
// memory): whether its report was kept, and if not why. A kept report older
// than a failed attempt is not current, whatever it says.
struct Attempt {
    QDateTime time;
    Result result = Result::unreadable;
    std::optional<QString> report_failure; // why the report was not kept; nothing: it was
    QStringList failures;                  // every output that could not be written, and why
};
QByteArray compact(const Attempt& attempt);
// The record at `path`; nothing when there is none or it is not one.
std::optional<Attempt> read_attempt(const QString& path);

// The field of that key, or nullptr.
const Field* field(const Report& report, const QString& key);

} // namespace report
