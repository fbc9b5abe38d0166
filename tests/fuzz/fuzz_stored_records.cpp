// Stored-record comparison fed arbitrary record texts, against fixed system
// values.
#include "check/check_configuration.h"

#include <cstdint>
#include <cstdlib>

namespace cc = check_configuration;

namespace {

void fill_system_values() {
    const QStringList values = {"ThinkPad E320",
                                "LR9NKZ7",
                                "Intel(R) Core(TM) i5-2450M CPU @ 2.50GHz",
                                "B52A5D9F,947C2F3B",
                                "M471B5273CH0-CH9,M471B5273DH0-CH9",
                                "TW0HN71H5508549A1220",
                                "LITEONIT LCT-512L9S-11 2.5 7mm 512GB",
                                "1298A8G",
                                "1ZJJC21G0N6"};
    for (qsizetype i = 0; i < cc::FIELD_KEYS.size(); ++i)
        cc::sys_dict.insert(cc::FIELD_KEYS.at(i), values.at(i));
}

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool filled = (fill_system_values(), true);
    (void)filled;
    const QString record = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    // Every field is either unset or one whole line of the text, whatever it holds.
    const cc::StoredValues device = cc::stored_device_values(record);
    const cc::StoredValues components = cc::stored_components_values(record);
    require(device.size() == 2 && components.size() == 7);
    for (const cc::StoredValues* values : {&device, &components})
        for (const std::optional<QString>& value : *values)
            require(!value || (!value->contains(u'\n') && record.contains(*value)));

    // The same text as either record fills all nine results, in field order.
    cc::reset();
    cc::compare_info(1, record);
    cc::compare_info(2, record);
    require(cc::get_res_dict().keys == cc::FIELD_KEYS);

    // Items are named only where a list field does not match.
    for (const cc::FieldResult& field : cc::field_results(record, record))
        require((field.missing.isEmpty() && field.unexpected.isEmpty()) ||
                (!field.match && cc::is_list_field(field.key)));
    return 0;
}
