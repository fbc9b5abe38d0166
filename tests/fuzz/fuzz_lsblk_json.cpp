// lsblk's JSON handling fed arbitrary output: a list of paths or a refusal
// (std::runtime_error) are the only outcomes.
#include "check/check_configuration.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString output = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        check_configuration::detail::kept_disk_paths(output);
    } catch (const std::runtime_error&) {
        // Output of the wrong shape is refused; that is the expected result.
    }
    return 0;
}
