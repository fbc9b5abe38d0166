/*
 * Supplies the single steps of a configuration check: reading the two stored records from the
 * module, collecting their system counterparts, comparing, and wording the result. The steps keep
 * no state here; compare_records passes on only the stored texts, so the system records have to be
 * collected before it is called.
 */
#include "ui/check_run.h"

#include "common/text.h"
#include "link/backend_mm.h"

namespace check_run {

namespace cc = check_configuration;

namespace {

// Without the word the record comes back untouched, not even trimmed.
QString cut_before(const QString& record, const QString& word) {
    const qsizetype at = record.indexOf(word);
    return at < 0 ? record : text::trim(record.left(at));
}

// Only InvalidDMIError becomes a record marked untrusted; any other exception passes through to
// the caller.
template <typename Collect> SystemRecord collect(Collect collect_record) {
    try {
        return {collect_record(), false};
    } catch (const cc::InvalidDMIError& e) {
        return {text::trim(e.record()), true};
    }
}

} // namespace

QString cut_components_record(const QString& record) {
    // With both words present, the text before the earlier one remains: "A USB_Devices B
    // PCI_Devices C" is cut to "A USB_Devices B", then to "A".
    return cut_before(cut_before(record, QStringLiteral("PCI_Devices")),
                      QStringLiteral("USB_Devices"));
}

QString read_stored_device_record() {
    return backend_mm::read_any_file(QStringLiteral("BF01"));
}

QString read_stored_components_record() {
    return cut_components_record(backend_mm::read_any_file(QStringLiteral("EF01")));
}

SystemRecord collect_device_record() {
    return collect(cc::get_device_data_s);
}

SystemRecord collect_components_record() {
    return collect(cc::get_device_components_data_s);
}

void compare_records(const QString& stored_device, const QString& stored_components) {
    cc::compare_info(1, stored_device);
    cc::compare_info(2, stored_components);
}

// An empty result set counts as a match.
bool all_match(const cc::OrderedDict<bool>& results) {
    for (const QString& key : results.keys)
        if (!results.value(key))
            return false;
    return true;
}

QString result_text(bool match) {
    return match ? QStringLiteral("Совпадает") : QStringLiteral("Не совпадает");
}

QString verdict_text(bool all_match) {
    return QStringLiteral("Модуль маркировки обнаружен. ") +
           (all_match ? QStringLiteral("Комплектация полностью совпадает с исходной")
                      : QStringLiteral("Комплектация НЕ совпадает с исходной!"));
}

} // namespace check_run
