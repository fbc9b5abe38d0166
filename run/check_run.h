#pragma once

#include "check/check_configuration.h"
#include "common/process.h"

#include <QString>

#include <functional>

// One configuration check, the same for the window and mm-tool: each front
// end is told every step's outcome and presents it its own way.
namespace check_run {

// lock_module: the module's port stayed busy with another check (never in
// the window, which waits as long as it takes).
enum class Step { lock_module, stored_device, stored_components, system_device, system_components };

// Cuts the stored components record before its first "PCI_Devices" and then
// before its first "USB_Devices", trimming after each cut.
QString cut_components_record(const QString& record);

// A system record as laid out by the collection; `untrusted` when it holds an
// untrusted value.
struct SystemRecord {
    QString record;
    bool untrusted = false;
};
// Both throw on any failure other than untrusted values.
SystemRecord collect_device_record(const process::Runner& run);
SystemRecord collect_components_record(const process::Runner& run);

// What a finished check found.
struct Report {
    QList<check_configuration::FieldResult> fields;
    bool all_match = false;
    QString verdict_text;
    // The tools that failed during this check, in the order they ran.
    QList<check_configuration::ToolFailure> tool_failures;
};

// What a front end is told as the check goes; any may be left empty.
struct Listener {
    // A record read from the module (the components record cut), or collected.
    std::function<void(Step, const QString& record)> stored_record;
    std::function<void(Step, const SystemRecord& record)> system_record;
    // The step failed and the check ends; `message` is the error's own text.
    std::function<void(Step, const QString& message)> failed;
    // Both sides are in and the comparison starts.
    std::function<void()> comparing;
    std::function<void(const Report&)> finished;
};

// Starts from a clean state (check_configuration::reset), reads both stored
// records from the module on backend_mm::mm_path, holding
// its lock across both reads so they come from one undisturbed session, collects
// both system records with `run`, compares them (filling sys_dict and
// res_dict) and reports to `listener`. False when a step failed.
bool run(const Listener& listener, const process::Runner& run = process::run_unlimited);

bool all_match(const check_configuration::OrderedDict<bool>& results);

// "Совпадает" or "Не совпадает".
QString result_text(bool match);

// The status line after the check: module found, then the verdict.
QString verdict_text(bool all_match);

} // namespace check_run
