#pragma once

#include "check/check_configuration.h"

#include <QString>

// The steps of one configuration check, shared by the window and mm-tool
// verify so that both run exactly the same check.
namespace check_run {

// Cuts the stored components record before its first "PCI_Devices" and then
// before its first "USB_Devices", trimming after each cut.
QString cut_components_record(const QString& record);

// The device record stored in the module ("BF01"). Throws on a failed read.
QString read_stored_device_record();
// The components record stored in the module ("EF01"), cut. Throws on a failed read.
QString read_stored_components_record();

// A system record as collected; `untrusted` when it holds an untrusted value,
// in which case `record` is the collection's record text, trimmed.
struct SystemRecord {
    QString record;
    bool untrusted = false;
};
// Both throw on any failure other than untrusted values.
SystemRecord collect_device_record();
SystemRecord collect_components_record();

// Compares both stored records with the collected values, filling res_dict.
void compare_records(const QString& stored_device, const QString& stored_components);

bool all_match(const check_configuration::OrderedDict<bool>& results);

// "Совпадает" or "Не совпадает".
QString result_text(bool match);

// The status line after the check: module found, then the verdict.
QString verdict_text(bool all_match);

} // namespace check_run
