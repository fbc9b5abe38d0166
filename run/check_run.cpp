/*
 * Runs one configuration check from start to finish and tells a listener how each step went. Both
 * stored records are read from the module under one port lock, then both system records are
 * collected with the runner, and only then are the sides compared. The comparison works through
 * state kept in check_configuration, so the reset, the collections, compare_info and the reading
 * of results depend on their order. Exceptions end the check and reach the listener as a failed
 * step.
 */
#include "run/check_run.h"

#include "common/text.h"
#include "link/backend_mm.h"

namespace check_run {

namespace cc = check_configuration;

namespace {

// Without the word the record comes back as it is, untrimmed; with the word at the very start the
// result is empty.
QString cut_before(const QString& record, const QString& word) {
    const qsizetype at = record.indexOf(word);
    return at < 0 ? record : text::trim(record.left(at));
}

// Untrusted values do not end the check: the exception carries the record, which is returned with
// the flag set. Other exceptions pass through to run, which reports the step as failed.
template <typename Collect> SystemRecord collect(Collect collect_record) {
    try {
        return {collect_record(), false};
    } catch (const cc::InvalidDMIError& e) {
        return {e.record(), true};
    }
}

template <typename F> void tell(const F& callback, const auto&... arguments) {
    if (callback)
        callback(arguments...);
}

} // namespace

// The result ends at whichever word comes first: "A USB_Devices x PCI_Devices y" is cut to "A
// USB_Devices x", then to "A".
QString cut_components_record(const QString& record) {
    return cut_before(cut_before(record, QStringLiteral("PCI_Devices")),
                      QStringLiteral("USB_Devices"));
}

SystemRecord collect_device_record(const process::Runner& run) {
    return collect([&] { return cc::detail::get_device_data_s(run); });
}

SystemRecord collect_components_record(const process::Runner& run) {
    return collect([&] { return cc::detail::get_device_components_data_s(run); });
}

bool run(const Listener& listener, const process::Runner& runner) {
    cc::reset();
    // Declared outside the try so that the handlers can see it, and moved on before each
    // operation, so that an exception names the step that was under way.
    Step step = Step::stored_device;
    try {
        QString stored_device;
        QString stored_components;
        {
            // Released before the system tools run: they take seconds and
            // need no module.
            const backend_mm::PortLock lock(backend_mm::mm_path);
            stored_device = backend_mm::read_any_file(QStringLiteral("BF01"));
            tell(listener.stored_record, step, stored_device);
            step = Step::stored_components;
            // Cut before anyone sees it, so the listener, the comparison and the field results all
            // work on the same text.
            stored_components =
                cut_components_record(backend_mm::read_any_file(QStringLiteral("EF01")));
            tell(listener.stored_record, step, stored_components);
        }
        step = Step::system_device;
        // The collection is an argument, so it runs even when no system_record callback is set.
        // The comparison needs that, so do not move it behind a test of the callback.
        tell(listener.system_record, step, collect_device_record(runner));
        step = Step::system_components;
        tell(listener.system_record, step, collect_components_record(runner));

        tell(listener.comparing);
        // Only the stored side is passed in; the system side comes from check_configuration's
        // state, so both collections must be done by now. 1 goes with the device record, 2 with
        // the components record.
        cc::compare_info(1, stored_device);
        cc::compare_info(2, stored_components);
        const bool all = all_match(cc::get_res_dict());
        tell(listener.finished, Report{cc::field_results(stored_device, stored_components), all,
                                       verdict_text(all), cc::tool_failures});
        return true;
    } catch (const backend_mm::PortBusy& e) {
        // Names lock_module itself, because `step` is still stored_device while the lock is being
        // taken.
        tell(listener.failed, Step::lock_module, QString::fromUtf8(e.what()));
        return false;
    } catch (const std::exception& e) {
        tell(listener.failed, step, QString::fromUtf8(e.what()));
        return false;
    }
}

// One false result decides it; with no results at all it returns true.
bool all_match(const cc::OrderedDict<bool>& results) {
    for (const QString& key : results.keys)
        if (!results.value(key))
            return false;
    return true;
}

QString result_text(bool match) {
    return match ? QStringLiteral("Совпадает") : QStringLiteral("Не совпадает");
}

// The text can open with the module being found because run asks for it only after both stored
// records were read.
QString verdict_text(bool all_match) {
    return QStringLiteral("Модуль маркировки обнаружен. ") +
           (all_match ? QStringLiteral("Комплектация полностью совпадает с исходной")
                      : QStringLiteral("Комплектация НЕ совпадает с исходной!"));
}

} // namespace check_run
