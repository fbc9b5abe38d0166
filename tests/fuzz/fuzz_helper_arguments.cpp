// The root-side helper's check of its arguments, which an unprivileged
// caller chooses: a window environment or a refusal (RefusedArgument) are
// the only outcomes. Arguments are separated by NUL, as they are in argv.
#include "launch/session_environment.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        arguments.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    try {
        launch::window_environment(arguments, {"PATH=/usr/bin:/bin", "DISPLAY=:9"});
    } catch (const launch::RefusedArgument&) {
        // A refusal is the expected result for most inputs.
    }
    launch::helper_arguments(arguments);
    return 0;
}
