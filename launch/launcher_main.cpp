// mm-check-launcher: started from the desktop menu as the operator; asks
// pkexec to start the window as the superuser on the operator's display, at
// the desktop's scale.

#include "launch/session_environment.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main() {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    const std::vector<std::string> settings = launch::helper_arguments(environment);
    const bool has_display =
        std::any_of(settings.begin(), settings.end(),
                    [](const std::string& s) { return s.starts_with("DISPLAY="); });
    if (!has_display) {
        // Checked here, before pkexec asks for a password for nothing.
        std::fputs("mm-check-launcher: no X display in DISPLAY; the window needs X11 "
                   "(Xwayland on a Wayland desktop)\n",
                   stderr);
        return 1;
    }

    std::vector<char*> argv = {const_cast<char*>("pkexec"), const_cast<char*>(MM_HELPER_PATH)};
    for (const std::string& s : settings)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    execvp("pkexec", argv.data());
    std::fprintf(stderr, "mm-check-launcher: cannot run pkexec: %s\n", std::strerror(errno));
    return 1;
}
