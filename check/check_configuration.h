#pragma once

#include "common/process.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// The configuration check: inventory records, the system values collected
// from dmidecode, lsblk and smartctl, and the field-by-field comparison.
namespace check_configuration {

// The nine field keys, in the order of both maps and of the result table.
inline const QStringList FIELD_KEYS = {
    "Dev_name",
    "Dev_serial",
    "CPU (Version)",
    "Memory (Serial Number)",
    "Memory (Part Number)",
    "Disk (Serial Number)",
    "Disk (Model Number)",
    "Baseboard (Product Name)",
    "Baseboard (Serial Number)",
};

// A map that keeps its keys in the order they were first written.
template <typename T> struct OrderedDict {
    QStringList keys;
    QHash<QString, T> values;

    void insert(const QString& key, const T& value) {
        if (!values.contains(key))
            keys.append(key);
        values.insert(key, value);
    }
    T value(const QString& key) const { return values.value(key); }
    bool contains(const QString& key) const { return values.contains(key); }
    qsizetype size() const { return keys.size(); }
};

// System values as collected, by field key.
extern OrderedDict<QString> sys_dict;
// Match results, by field key.
extern OrderedDict<bool> res_dict;

// Forgets what an earlier check left in this unit's state (sys_dict,
// res_dict, tool_failed, tool_failures): every check, and every test, starts
// with it, so nothing of one check reaches the next in the same process.
void reset();

// The results map itself (not a copy).
OrderedDict<bool>& get_res_dict();

// Field keys whose system value is a tool's failure text rather than what the
// tool reports; filled by the collection beside sys_dict.
extern QSet<QString> tool_failed;

// A tool that failed during the collection: its command line and its error
// output, or why it did not run to its end.
struct ToolFailure {
    QString command;
    QString error;
};
// Every tool failure of the collection, in the order the tools ran.
extern QList<ToolFailure> tool_failures;

// Raised when a collected record holds an untrusted value; carries the whole
// record text so the caller can still show it.
class InvalidDMIError : public std::runtime_error {
  public:
    explicit InvalidDMIError(const QString& record)
        : std::runtime_error("A collected record holds an untrusted value"), record_(record) {}
    const QString& record() const { return record_; }

  private:
    QString record_;
};

// --- Records -------------------------------------------------------------

QString device_record(const QString& name, const QString& serial);
QString components_record(const QString& cpu, const QString& memory_serials,
                          const QString& memory_parts, const QString& disk_serials,
                          const QString& disk_models, const QString& board_name,
                          const QString& board_serial);

// Spaces (U+0020 only) deleted, then trimmed, then lower-cased.
QString normalised(const QString& value);
// Empty after trimming, or holding "unknown" in any letter case.
bool is_untrusted(const QString& value);
// The four fields whose values are lists joined with ",".
bool is_list_field(const QString& key);
// Whether two values of the field `key` are the same as the check compares
// them: normalised, and for list fields the same items in any order.
bool same_values(const QString& key, const QString& a, const QString& b);

// --- Collection ----------------------------------------------------------

// Runs a command line through the shell. Exit status 0 gives its output; any
// other gives "Ошибка выполнения команды: " + its error output. Throws when the
// shell cannot start or an output stream is not valid UTF-8.
QString run_command(const QString& command);

QString get_device_data_s();
QString get_device_components_data_s();

// The collection over any runner of outside programs, and its parsers: the
// public functions above use the real runner; tests answer in-process.
namespace detail {

// As run_command; `failed` (when given) tells whether the text is a failure text.
QString run_command(const QString& command, const process::Runner& run, bool* failed = nullptr);

QString get_device_data_s(const process::Runner& run);
QString get_device_components_data_s(const process::Runner& run);

// Serial and part numbers of the installed modules in a `dmidecode -t memory`
// listing, aligned item by item.
struct MemoryLists {
    QStringList serials;
    QStringList parts;
};
MemoryLists parse_memory_listing(const QString& listing);

// Paths of the disks to ask smartctl about, from `lsblk -J` output. Throws on
// output of the wrong shape.
QStringList kept_disk_paths(const QString& lsblk_json);

// Serial and model items taken from the identity lines of one disk.
struct DiskLists {
    QStringList serials;
    QStringList models;
};
// The lines of smartctl's output that name a serial or model number, or, when
// none does, the lines of the failure text built from its error output.
QStringList disk_identity_lines(const QString& out, const QString& err);
void add_disk_values(const QStringList& lines, DiskLists& lists);

} // namespace detail

// --- Comparison ----------------------------------------------------------

// Stored values picked out of a record by their header keywords, as stored
// (not normalised); nullopt where no value line was ever captured.
using StoredValues = QHash<QString, std::optional<QString>>;
StoredValues stored_device_values(const QString& mm_data);
StoredValues stored_components_values(const QString& mm_data);

void compare_info(int file_num, const QString& mm_data);
void compare_device_data(const QString& mm_data);
void compare_device_components_data(const QString& mm_data);

// One field of a finished comparison, for every front end to present.
struct FieldResult {
    QString key;
    std::optional<QString> stored; // as stored; nullopt when the record does not hold it
    std::optional<QString> stored_normalised;
    QString system; // as collected
    bool untrusted = false;
    bool tool_failed = false;
    bool match = false;
    // A difference an administrator accepted exactly (mm-tool's daily check;
    // the window always compares with the record itself).
    bool accepted = false;
    // List fields: stored items the computer lacks, and items it has that are
    // not stored, as written on their own side.
    QStringList missing;
    QStringList unexpected;
};

// The nine fields in order, from the stored records, sys_dict, tool_failed
// and res_dict (compare_info has run for both records).
QList<FieldResult> field_results(const QString& stored_device, const QString& stored_components);

} // namespace check_configuration
