// mm-check-helper: run as root by pkexec with the launcher's NAME=VALUE
// settings; checks them and replaces itself with mm-check.

#include "launch/session_environment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::vector<std::string> own;
    for (char** e = environ; *e; ++e)
        own.emplace_back(*e);

    std::vector<std::string> environment;
    try {
        // The order matters: the arguments are checked first, which leaves at most one XAUTHORITY
        // entry, and that one is then replaced by a held descriptor.
        environment = launch::window_environment(arguments, own);
        launch::hold_authority_file(environment, launch::caller(own));
    } catch (const launch::RefusedArgument& e) {
        std::fprintf(stderr, "mm-check-helper: refused: %s\n", e.what());
        return 1;
    }

    // These pointers lead into the strings of `environment`, which must not change before execve.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* const window_argv[] = {const_cast<char*>("mm-check"), nullptr};
    // Returns only on failure. On success the process stays the same, so the held descriptor keeps
    // its number.
    execve(MM_CHECK_PATH, window_argv, envp.data());
    std::fprintf(stderr, "mm-check-helper: cannot run %s: %s\n", MM_CHECK_PATH,
                 std::strerror(errno));
    return 1;
}
