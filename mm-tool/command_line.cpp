#include "mm-tool/command_line.h"

#include "mm-tool/acceptance.h"

namespace command_line {

namespace {

// Whole seconds (or hours) from an option, within [low, high].
bool whole_number(const QString& text, int low, int high, int& into) {
    bool ok = false;
    into = text.toInt(&ok);
    return ok && into >= low && into <= high;
}

QString last(const QStringList& values) {
    return values.isEmpty() ? QString() : values.last();
}

Option port() {
    return {{"p", "port"},
            "PATH",
            {},
            "Serial port of the module (default: find it as the window does).",
            [](const QStringList& values, commands::Options& o) -> QString {
                // An unset variable in a script must not turn into probing
                // every tty.
                if (values.size() > 1)
                    return QStringLiteral("--port given more than once");
                if (values.size() == 1 && values.first().isEmpty())
                    return QStringLiteral("--port needs a path, not an empty text");
                o.port = last(values);
                return {};
            }};
}

Option json() {
    return {{"json"},
            {},
            {},
            "Print one JSON object (see mm-tool(8)); --json=compact prints it on one line.",
            // Taken before parsing, so that even a usage error is one object.
            [](const QStringList&, commands::Options&) { return QString(); }};
}

// An option whose value is a path, kept as given.
Option path_option(const QString& name, const QString& argument, const QString& default_value,
                   const QString& help, QString commands::Options::*field) {
    return {{name},
            argument,
            default_value,
            help,
            [field](const QStringList& values, commands::Options& o) {
                o.*field = last(values);
                return QString();
            }};
}

Option flag(const QString& name, const QString& help, bool commands::Options::*field) {
    return {{name}, {}, {}, help, [field](const QStringList& values, commands::Options& o) {
                o.*field = !values.isEmpty();
                return QString();
            }};
}

// An option of whole seconds or hours within [low, high]; its usage error
// names the unit after the argument ("--max-age needs whole hours, 1 to 8760").
Option whole_option(const QString& name, const QString& argument, const QString& default_value,
                    const QString& help, int low, int high, int commands::Options::*field) {
    return {{name},
            argument,
            default_value,
            help,
            [=](const QStringList& values, commands::Options& o) -> QString {
                if (whole_number(last(values), low, high, o.*field))
                    return {};
                return QStringLiteral("--%1 needs whole %2, %3 to %4")
                    .arg(name, argument.toLower())
                    .arg(low)
                    .arg(high);
            }};
}

Option lock_timeout() {
    return whole_option("lock-timeout", "SECONDS", "30",
                        "Wait this long for a module that another check is reading; 0 does not "
                        "wait.",
                        0, 86400, &commands::Options::lock_timeout_s);
}

Option tool_timeout() {
    return whole_option("tool-timeout", "SECONDS", "120",
                        "End a system tool that runs longer than this.", 1, 86400,
                        &commands::Options::tool_timeout_s);
}

Option max_age() {
    return whole_option("max-age", "HOURS", "26", "A report older than this is UNKNOWN.", 1, 8760,
                        &commands::Options::max_age_h);
}

Option verbose() {
    return flag("verbose",
                "Trace every exchange with the module and every command run on standard error.",
                &commands::Options::verbose);
}

Option kept_report() {
    return path_option("report", "PATH", "/var/lib/mm-check/last-report.json",
                       "The daily check's kept report.", &commands::Options::report);
}

Option accepted_file() {
    return path_option("accepted", "PATH", acceptance::DEFAULT_FILE,
                       "The changes an administrator accepted (root's file).",
                       &commands::Options::accepted);
}

Option text_option(const QString& name, const QString& argument, const QString& help,
                   QString commands::Options::*field) {
    return path_option(name, argument, {}, help, field);
}

QList<Command> make_commands() {
    using O = commands::Options;
    return {
        {"read",
         "Prints files of the marking module; a header line before each when there\n"
         "are several. A file id is four hex digits: BF01 holds the device record,\n"
         "EF01 the components record.",
         "FILEID",
         {port(), lock_timeout(), json(), verbose()}},
        {"inventory",
         "Prints this computer's device record, an empty line and its components\n"
         "record, as a factory writes them into a new module. Needs the superuser.",
         {},
         {json(), verbose(), tool_timeout()}},
        {"verify",
         "Compares the records of the marking module with this computer, field by\n"
         "field, as the window does. Needs the superuser.",
         {},
         {port(), lock_timeout(), json(), verbose(), tool_timeout(),
          path_option("save-report", "PATH", {},
                      "Also write the JSON report to PATH, whole, readable by root and adm.",
                      &O::save_report),
          path_option("textfile", "PATH", {},
                      "Write the check's metrics to PATH in node_exporter's textfile format.",
                      &O::textfile),
          flag("journal", "Write one journal entry with the result instead of the text output.",
               &O::journal),
          path_option("known-port", "FILE", {},
                      "Try the port kept in FILE first, and keep there the port the module is "
                      "found on.",
                      &O::known_port),
          flag("only-known-ports",
               "Probe only the --known-port's port and the preferred ports, never other "
               "terminals.",
               &O::only_known_ports),
          accepted_file()}},
        {"history",
         "Prints the daily check's history of changes: every run whose result or\n"
         "values differed from the run before, oldest first. Needs only read access\n"
         "to the kept report's folder, as status does.",
         {},
         {kept_report(), json()}},
        {"accept",
         "Accepts one exact difference for a while: the field's recorded and found\n"
         "values are taken from the kept report, and a check whose every difference\n"
         "is accepted is quiet until the end date. With --list, prints the\n"
         "acceptances; with --remove, removes those of --field. Needs the superuser.",
         {},
         {text_option("field", "KEY",
                      "The field whose difference is accepted, e.g. \"Disk (Serial Number)\".",
                      &O::field),
          text_option("reason", "TEXT", "Why: a ticket, say.", &O::reason),
          text_option("until", "DATE", "The last day it holds (YYYY-MM-DD), within a year.",
                      &O::until),
          text_option("by", "NAME", "Who accepts it (default: the user behind sudo).", &O::by),
          flag("list", "Print the acceptances.", &O::list),
          flag("remove", "Remove the acceptances of --field.", &O::remove), kept_report(),
          accepted_file(), json()}},
        {"status",
         "Tells the result of the last kept report of the daily check in one line,\n"
         "as monitoring plugins do: exit 0 OK (match), 2 CRITICAL (mismatch),\n"
         "3 UNKNOWN (the check could not be done, or no recent report). Needs\n"
         "neither the module nor the superuser, only the report.",
         {},
         {kept_report(), max_age()}},
    };
}

} // namespace

const QList<Command>& commands() {
    static const QList<Command> all = make_commands();
    return all;
}

const Command* find(const QString& name) {
    for (const Command& command : commands())
        if (command.name == name)
            return &command;
    return nullptr;
}

QString help_text(const Option& option) {
    if (option.default_value.isEmpty())
        return option.help;
    // "Wait this long ...; 0 does not wait." -> "... (default 30); 0 does not wait."
    const qsizetype end =
        option.help.indexOf(u';') >= 0 ? option.help.indexOf(u';') : option.help.size() - 1;
    return option.help.left(end) + QStringLiteral(" (default %1)").arg(option.default_value) +
           option.help.mid(end);
}

} // namespace command_line
