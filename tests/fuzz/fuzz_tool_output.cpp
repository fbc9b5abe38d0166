// Memory-listing and disk-line parsing fed arbitrary tool output. The input is
// a dmidecode listing, or (after a first byte of 1) smartctl's standard output
// and standard error split at the first NUL.
#include "check/check_configuration.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace cc = check_configuration::detail;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

QString text(const char* data, std::size_t size) {
    return QString::fromUtf8(data, qsizetype(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    const std::size_t length = size - 1;

    if (data[0] != 1) {
        const cc::MemoryLists memory = cc::parse_memory_listing(text(bytes, length));
        // Serial and part numbers stay aligned module by module.
        require(memory.serials.size() == memory.parts.size());
        for (const QString& item : memory.serials + memory.parts)
            require(!item.contains(u'\n'));
        return 0;
    }

    const void* nul = std::memchr(bytes, 0, length);
    const std::size_t out_size = nul ? std::size_t(static_cast<const char*>(nul) - bytes) : length;
    const QString out = text(bytes, out_size);
    const QString err = nul ? text(bytes + out_size + 1, length - out_size - 1) : QString();

    const QStringList lines = cc::disk_identity_lines(out, err);
    // There is always at least the failure text's line to read a value from.
    require(!lines.isEmpty());
    cc::DiskLists disks;
    cc::add_disk_values(lines, disks);
    require(disks.serials.size() + disks.models.size() == lines.size());
    for (const QString& value : disks.serials + disks.models)
        require(!value.contains(u':') && !value.contains(u'\n'));
    return 0;
}
