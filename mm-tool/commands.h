#pragma once

#include "check/check_configuration.h"
#include "check/placeholders.h"
#include "report/acceptance.h"
#include "report/classification.h"
#include "report/report.h"
#include "run/check_run.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// What mm-tool's check commands (read, inventory, verify) do, apart from how
// they are presented.
namespace commands {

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
    QString attempt;               // verify, status: the record of the last attempt
    bool notify = false;           // verify: queue an event for the hooks when something changed
    QString hooks;                 // notify: the hooks' folder
    int hook_timeout_s = 0;        // notify
    bool test = false;             // notify: send a test event
    bool verbose = false;
    int tool_timeout_s = 0;
    int lock_timeout_s = 0;
    QStringList argv;
};

struct Outcome {
    int status = 0;
    std::optional<report::Error> error;
    QString port;                         // the module's port once known
    QList<report::FileRead> files;        // read
    std::optional<QString> device_record; // inventory
    std::optional<QString> components_record;
    QList<report::InventoryField> inventory;
    std::optional<check_run::Report> report; // verify
    QList<check_configuration::ToolFailure> tool_failures;
    // inventory, verify: the system values that are vendors' stand-ins
    QList<check_configuration::Placeholder> placeholders;
    QStringList warnings; // what the check passed over, for the report's messages
    // What the administrator must mend that is not the hardware (a refused
    // file of acceptances, a history moved aside): errors in the report's
    // messages, named in the journal's MESSAGE and the status line.
    QStringList notices;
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

Outcome read(const Options& options);
Outcome inventory(const Options& options);
Outcome verify(const Options& options);

} // namespace commands
