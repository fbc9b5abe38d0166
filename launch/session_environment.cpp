/*
 * Filters the settings that pass from the operator's session into a root process. One table,
 * ALLOWED, pairs each accepted name with a check of its value: helper_arguments silently drops
 * what fails, while window_environment throws on it. The environment built there then goes through
 * hold_authority_file, which swaps the XAUTHORITY path for that of an open descriptor. This last
 * step has to run in the process that becomes the window, because the descriptor belongs to that
 * process.
 */
#include "launch/session_environment.h"

#include "common/fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace launch {

namespace {

// Each check reads its value once, front to back: the values come from an
// unprivileged caller and may be as long as an argument can be.
using Check = bool (*)(std::string_view);

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' ||
           c == '.' || c == '-';
}

// all_of is true for an empty range, so the explicit test is what refuses "", and with it "1." and
// ".5" in is_number.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// "1", "1.25": a number without sign or exponent.
bool is_number(std::string_view s) {
    // Splits at the first dot; in "1.2.5" the second half is "2.5", which fails as digits.
    const std::size_t dot = s.find('.');
    return dot == std::string_view::npos
               ? all_digits(s)
               : all_digits(s.substr(0, dot)) && all_digits(s.substr(dot + 1));
}

// ":0", ":1.0", "localhost:10.0", "unix:0": a local or forwarded X display.
bool is_display(std::string_view s) {
    // The last colon separates the host: "localhost:10.0" gives "localhost" and "10.0". The host
    // may be empty, as in ":0", but a further colon in it is refused.
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view host = s.substr(0, colon);
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return is_name_char(c) || c == '/'; }) &&
           is_number(s.substr(colon + 1));
}

// An absolute file name without control characters.
bool is_absolute_file_name(std::string_view s) {
    // Bytes from 0x80 up pass, so names in UTF-8 are accepted.
    return s.starts_with('/') && std::none_of(s.begin(), s.end(), [](char c) {
               return (c >= '\x01' && c <= '\x1f') || c == '\x7f';
           });
}

// "eDP-1=1.5" or "1.5".
bool is_screen_factor(std::string_view s) {
    const std::size_t eq = s.find('=');
    if (eq == std::string_view::npos)
        return is_number(s);
    const std::string_view screen = s.substr(0, eq);
    return !screen.empty() && std::all_of(screen.begin(), screen.end(), is_name_char) &&
           is_number(s.substr(eq + 1));
}

// "eDP-1=1.5;HDMI-1=1;" or "1.5;1": factors separated by semicolons, one
// more at the end allowed.
bool is_screen_factor_list(std::string_view s) {
    // Only one trailing semicolon is dropped: "1.5;1;" is read as "1.5" and "1", while "1.5;;"
    // leaves an empty factor and fails. An empty list fails too.
    if (s.ends_with(';'))
        s.remove_suffix(1);
    while (true) {
        // Without a semicolon the position is npos, and substr then takes the whole rest as the
        // last factor.
        const std::size_t semicolon = s.find(';');
        if (!is_screen_factor(s.substr(0, semicolon)))
            return false;
        if (semicolon == std::string_view::npos)
            return true;
        s.remove_prefix(semicolon + 1);
    }
}

bool is_switch(std::string_view s) {
    return s == "0" || s == "1";
}

bool is_rounding_policy(std::string_view s) {
    return s == "Round" || s == "Ceil" || s == "Floor" || s == "RoundPreferFloor" ||
           s == "PassThrough";
}

bool is_dpi(std::string_view s) {
    // At most four digits, so no value above 9999 gets through.
    return all_digits(s) && s.size() <= 4;
}

// `name` is stored without the equals sign, and `valid` sees only what follows that sign.
struct Allowed {
    std::string_view name;
    Check valid;
};

// The settings the window needs from the operator's session, in the order
// the launcher passes them.
constexpr Allowed ALLOWED[] = {
    {"DISPLAY", is_display},
    {"XAUTHORITY", is_absolute_file_name},
    {"QT_SCALE_FACTOR", is_number},
    {"QT_SCREEN_SCALE_FACTORS", is_screen_factor_list},
    {"QT_ENABLE_HIGHDPI_SCALING", is_switch},
    {"QT_SCALE_FACTOR_ROUNDING_POLICY", is_rounding_policy},
    {"QT_FONT_DPI", is_dpi},
};

// Matches the exact name, case included. The pointer leads into the constant table and so stays
// valid; nullptr means the name is not accepted.
const Allowed* allowed_entry(std::string_view name) {
    for (const Allowed& a : ALLOWED)
        if (a.name == name)
            return &a;
    return nullptr;
}

// The view points into `entry` and must not outlive it. Without an equals sign the whole entry is
// the name.
std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The entry must be `a.name` followed by an equals sign: for a bare "DISPLAY" the start would be 8
// in a string of 7, and substr would throw. Both callers look for the sign first.
bool has_valid_value(const Allowed& a, std::string_view entry) {
    return a.valid(entry.substr(a.name.size() + 1));
}

// The window always goes through X11 (Xwayland on a Wayland desktop): root
// has no access to the operator's Wayland socket. A session bus started for
// root would outlive the window, so Qt is told there is none.
const std::vector<std::string> FIXED = {"QT_QPA_PLATFORM=xcb",
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:"};

// Tells which inherited entries to leave out. If they stayed, the environment would hold a name
// twice, and getenv usually finds the first, inherited one.
bool is_set_by_helper(std::string_view entry) {
    const std::string_view name = name_of(entry);
    if (allowed_entry(name))
        return true;
    return std::any_of(FIXED.begin(), FIXED.end(),
                       [&](const std::string& f) { return name_of(f) == name; });
}

// The equals sign is part of the prefix, so a longer name that merely begins with XAUTHORITY does
// not match.
constexpr std::string_view AUTHORITY = "XAUTHORITY=";

// Only words the refusal; regular files have been ruled out before the call.
std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    return "a file of another kind";
}

[[noreturn]] void refuse_authority(const std::string& path, const std::string& why) {
    throw RefusedArgument("XAUTHORITY " + path + " not taken: " + why);
}

// The descriptor, open for reading, of the caller's own regular file at `path`.
int open_authority_file(const std::string& path, uid_t caller) {
    // With O_PATH and O_NOFOLLOW a link at the end of the path is opened as itself, so it reaches
    // the type test below and is refused there as a symbolic link.
    const Fd named(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (named.get() < 0)
        refuse_authority(path, std::strerror(errno));
    struct stat st {};
    if (fstat(named.get(), &st) != 0)
        refuse_authority(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        refuse_authority(path, "it is " + kind_of(st.st_mode) + ", not a regular file");
    if (st.st_uid != caller)
        refuse_authority(path, "it belongs to uid " + std::to_string(st.st_uid) +
                                   ", not to the caller (uid " + std::to_string(caller) + ")");
    // Through the checked descriptor: the same file, whatever the name now
    // leads to. Left open for the window.
    const std::string same = "/proc/self/fd/" + std::to_string(named.get());
    // No O_CLOEXEC, unlike above: this descriptor has to survive execve. It is returned as a plain
    // int, so nothing closes it when the function ends.
    const int fd = open(same.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        refuse_authority(path, std::strerror(errno));
    return fd;
}

} // namespace

// The outer loop over the table sets the order of the result, whatever the order of the
// environment.
std::vector<std::string> helper_arguments(const std::vector<std::string>& environment) {
    std::vector<std::string> arguments;
    for (const Allowed& a : ALLOWED) {
        for (const std::string& entry : environment) {
            if (entry.find('=') == std::string::npos || name_of(entry) != a.name)
                continue;
            if (has_valid_value(a, entry))
                arguments.push_back(entry);
            // The first entry of a name decides, valid or not. At most one per name is passed on,
            // as window_environment throws on a repeated name.
            break;
        }
    }
    return arguments;
}

std::vector<std::string> window_environment(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& own_environment) {
    std::set<std::string, std::less<>> seen;
    for (const std::string& argument : arguments) {
        // Has to come first, since has_valid_value relies on the equals sign.
        if (argument.find('=') == std::string::npos)
            throw RefusedArgument("not of the form NAME=VALUE: " + argument);
        const std::string_view name = name_of(argument);
        const Allowed* a = allowed_entry(name);
        if (!a)
            throw RefusedArgument("not a setting the window takes: " + argument);
        if (!has_valid_value(*a, argument))
            throw RefusedArgument("value of unexpected form: " + argument);
        if (!seen.emplace(name).second)
            throw RefusedArgument("given twice: " + std::string(name));
    }
    if (!seen.count("DISPLAY"))
        throw RefusedArgument("no DISPLAY to show the window on");

    std::vector<std::string> environment;
    // An allowed name is dropped even when no argument replaces it. With PATH=/bin and DISPLAY=:0
    // inherited and DISPLAY=:1 as argument, the result is PATH=/bin, DISPLAY=:1 and then the FIXED
    // entries.
    std::copy_if(own_environment.begin(), own_environment.end(), std::back_inserter(environment),
                 [](const std::string& entry) { return !is_set_by_helper(entry); });
    environment.insert(environment.end(), arguments.begin(), arguments.end());
    environment.insert(environment.end(), FIXED.begin(), FIXED.end());
    return environment;
}

uid_t caller(const std::vector<std::string>& own_environment) {
    constexpr std::string_view PKEXEC_UID = "PKEXEC_UID=";
    for (const std::string& entry : own_environment) {
        if (!entry.starts_with(PKEXEC_UID))
            continue;
        const std::string_view value = std::string_view(entry).substr(PKEXEC_UID.size());
        // Nine digits are at most 999999999, which fits a 32-bit uid_t and keeps stoul from
        // throwing. A value that fails is skipped, and without a usable one the real user is
        // returned.
        if (all_digits(value) && value.size() <= 9)
            return uid_t(std::stoul(std::string(value)));
    }
    return getuid();
}

void hold_authority_file(std::vector<std::string>& environment, uid_t caller) {
    for (std::string& entry : environment) {
        if (!entry.starts_with(AUTHORITY))
            continue;
        const int fd = open_authority_file(entry.substr(AUTHORITY.size()), caller);
        // Rewritten in place: with descriptor 5 the entry becomes XAUTHORITY=/proc/self/fd/5.
        // "self" still leads to the right process after execve, which keeps the process and its
        // open descriptors.
        entry = std::string(AUTHORITY) + "/proc/self/fd/" + std::to_string(fd);
    }
}

} // namespace launch
