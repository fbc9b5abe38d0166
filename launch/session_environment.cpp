#include "launch/session_environment.h"

#include <algorithm>
#include <regex>
#include <set>
#include <string_view>

namespace launch {

namespace {

struct Allowed {
    std::string name;
    std::regex form;
};

const std::vector<Allowed>& allowed() {
    static const std::vector<Allowed> list = [] {
        const std::string number = "[0-9]+(\\.[0-9]+)?";
        const std::string screen_factor = "([A-Za-z0-9_.-]+=)?" + number;
        return std::vector<Allowed>{
            // ":0", ":1.0", "localhost:10.0", "unix:0": a local or forwarded X display.
            {"DISPLAY", std::regex("[A-Za-z0-9_./-]*:[0-9]+(\\.[0-9]+)?")},
            // An absolute file name without control characters.
            {"XAUTHORITY", std::regex("/[^\\x01-\\x1f\\x7f]*")},
            {"QT_SCALE_FACTOR", std::regex(number)},
            // "eDP-1=1.5;HDMI-1=1;" or "1.5;1".
            {"QT_SCREEN_SCALE_FACTORS", std::regex(screen_factor + "(;" + screen_factor + ")*;?")},
            {"QT_ENABLE_HIGHDPI_SCALING", std::regex("[01]")},
            {"QT_SCALE_FACTOR_ROUNDING_POLICY",
             std::regex("Round|Ceil|Floor|RoundPreferFloor|PassThrough")},
            {"QT_FONT_DPI", std::regex("[0-9]{1,4}")},
        };
    }();
    return list;
}

const Allowed* allowed_entry(std::string_view name) {
    for (const Allowed& a : allowed())
        if (a.name == name)
            return &a;
    return nullptr;
}

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

bool has_valid_value(const Allowed& a, std::string_view entry) {
    const std::string_view value = entry.substr(a.name.size() + 1);
    return std::regex_match(value.begin(), value.end(), a.form);
}

// The window always goes through X11 (Xwayland on a Wayland desktop): root
// has no access to the operator's Wayland socket. A session bus started for
// root would outlive the window, so Qt is told there is none.
const std::vector<std::string> FIXED = {"QT_QPA_PLATFORM=xcb",
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:"};

bool is_set_by_helper(std::string_view entry) {
    const std::string_view name = name_of(entry);
    if (allowed_entry(name))
        return true;
    return std::any_of(FIXED.begin(), FIXED.end(),
                       [&](const std::string& f) { return name_of(f) == name; });
}

} // namespace

std::vector<std::string> helper_arguments(const std::vector<std::string>& environment) {
    std::vector<std::string> arguments;
    for (const Allowed& a : allowed()) {
        for (const std::string& entry : environment) {
            if (entry.find('=') == std::string::npos || name_of(entry) != a.name)
                continue;
            if (has_valid_value(a, entry))
                arguments.push_back(entry);
            break;
        }
    }
    return arguments;
}

std::vector<std::string> window_environment(const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& own_environment) {
    std::set<std::string, std::less<>> seen;
    for (const std::string& argument : arguments) {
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
    std::copy_if(own_environment.begin(), own_environment.end(), std::back_inserter(environment),
                 [](const std::string& entry) { return !is_set_by_helper(entry); });
    environment.insert(environment.end(), arguments.begin(), arguments.end());
    environment.insert(environment.end(), FIXED.begin(), FIXED.end());
    return environment;
}

} // namespace launch
