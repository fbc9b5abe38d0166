#pragma once

#include "check/check_configuration.h"
#include "check/placeholders.h"
#include "mm-tool/acceptance.h"
#include "run/check_run.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// What mm-tool's three commands do, apart from how they are presented.
namespace commands {

// Exit status bits, as smartctl reports: several may be set at once.
enum Status : int {
    USAGE = 1,      // the command line was not understood
    MODULE = 2,     // the module was not found, or a file could not be read from it
    TOOL = 4,       // a system tool failed, could not start or ran past its time limit
    MISMATCH = 8,   // a field does not match, or the stored record lacks it
    UNTRUSTED = 16, // a system value is empty or "unknown"
    // verify: the kept report, the metrics or the journal entry could not be
    // written. The result stays what the check found; the bit makes a
    // service's unit fail, so a broken output is never silent.
    OUTPUT = 32,
    // verify: every difference is one an administrator accepted and nothing
    // else is wrong (set alone, or with OUTPUT). The daily service's unit
    // succeeds on it.
    ACCEPTED = 64
};

// The bits as people read them: the help, mm-tool(8) and the fleet report
// say the same, which a test holds them to.
struct Bit {
    int value;
    const char* meaning;
};
inline constexpr Bit STATUS_BITS[] = {
    {USAGE, "command line not understood"},
    {MODULE, "module not found or a file unreadable"},
    {TOOL, "a system tool failed"},
    {MISMATCH, "a field does not match or is not stored"},
    {UNTRUSTED, "a system value is empty or unknown"},
    {OUTPUT, "an output could not be written"},
    {ACCEPTED, "every difference is an accepted one"},
};

// What a check found, for whatever raises the alarm (the service, the
// metrics, the status command, the fleet report): one classification of the
// exit status for all of them.
enum class Result {
    match,      // status 0
    mismatch,   // a field differs (8), or a value cannot be trusted (16) while every tool ran
    unreadable, // the check could not be done: 1, 2, or 4 without 8
    accepted    // 64 alone: each difference is an accepted one
};
// The result of a status; the OUTPUT bit says nothing of the hardware.
Result result_of(int status);
QString result_name(Result result);

// What a command line asks for; filled from the option tables of
// command_line, which hold every default.
struct Options {
    QString command; // read, inventory, verify or status
    QString port;    // empty: find the module as the window does
    QStringList file_ids;
    bool json = false;
    bool compact = false; // the JSON object on one line
    QString save_report;  // verify: also keep the JSON report here
    QString textfile;     // verify: node_exporter's metrics here
    bool journal = false; // verify: one journal entry instead of the text
    QString report;       // status, history, accept: the kept report
    int max_age_h = 0;    // status
    // accept: one acceptance, or the list, or its removal
    QString field;
    QString reason;
    QString until;
    QString by;
    bool list = false;
    bool remove = false;
    QString known_port;            // verify: a file keeping the port the module was last found on
    bool only_known_ports = false; // verify: never probe terminals other than known and preferred
    QString accepted;              // verify: the file of accepted changes
    bool verbose = false;
    int tool_timeout_s = 0;
    int lock_timeout_s = 0;
    QStringList argv;
};

struct Error {
    // usage, module_not_found, module_busy, module_read_failed, collection_failed
    QString code;
    QString message;
};

struct FileRead {
    QString id;
    QString text;
    int size = 0; // the file's size on the module, before trimming
};

struct InventoryField {
    QString key;
    QString value;
    bool untrusted = false;
    bool tool_failed = false;
};

struct Outcome {
    int status = 0;
    std::optional<Error> error;
    QString port;                         // the module's port once known
    QList<FileRead> files;                // read
    std::optional<QString> device_record; // inventory
    std::optional<QString> components_record;
    QList<InventoryField> inventory;
    std::optional<check_run::Report> report; // verify
    QList<check_configuration::ToolFailure> tool_failures;
    // inventory, verify: the system values that are vendors' stand-ins
    QList<check_configuration::Placeholder> placeholders;
    QStringList warnings;               // what the check passed over, for the report's messages
    QStringList output_failures;        // verify: outputs that could not be written, and why
    QList<acceptance::Use> acceptances; // verify: what each accepted change did
    std::optional<QString> since;       // verify, with a kept report: when this was first seen
    std::optional<bool> changed; // verify, with a kept report: whether it differs from the last
    double duration_s = 0;
    QDateTime time; // when the run ended
};

// A tool's or a device's error text is cut to this many characters in every
// output, so that a tool writing without end cannot swell a report, a journal
// entry or a status line.
inline constexpr qsizetype MAX_ERROR_TEXT = 2000;
QString bounded(const QString& text);

// Why a check could not be done, in one line: its error, else its first failed
// tool.
QString unreadable_reason(const Outcome& outcome);

// A field's verdict for scripts. A broken tool is not a changed computer, so
// its failure text is never a mismatch.
enum class FieldStatus { match, mismatch, not_stored, untrusted, tool_failed, accepted };
FieldStatus field_status(const check_configuration::FieldResult& field);
// The word the report, the text and the metrics use: "match", "not_stored"...
QString field_status_name(FieldStatus status);

Outcome read(const Options& options);
Outcome inventory(const Options& options);
Outcome verify(const Options& options);

} // namespace commands
