// mm-tool: the command-line companion of the window, for service engineers
// and for scripts run across many computers. It runs the window's own check.

#include "link/backend_mm.h"
#include "tools/mm-tool/commands.h"
#include "tools/mm-tool/output.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

const QStringList COMMANDS = {"read", "inventory", "verify"};

const char* const OVERVIEW =
    "Usage: mm-tool COMMAND [OPTION]...\n"
    "Reads the computer's marking module and checks the hardware recorded in it.\n"
    "\n"
    "Commands:\n"
    "  read FILEID...   print files of the module (FILEID: four hex digits, such as\n"
    "                   BF01, the device record, or EF01, the components record)\n"
    "  inventory        print this computer's device and components records\n"
    "  verify           compare the module's records with this computer\n"
    "\n"
    "  -h, --help       show this text; COMMAND --help shows the command's options\n"
    "  -v, --version    show the version\n"
    "\n"
    "Exit status: a sum of 1 (command line not understood), 2 (module not found or\n"
    "a file unreadable), 4 (a system tool failed), 8 (a field does not match),\n"
    "16 (a system value is empty or unknown). See mm-tool(8).\n";

struct Command {
    const char* description;
    bool port;
    bool tools;
    const char* positional; // nullptr: none taken
};

Command command_of(const QString& name) {
    if (name == QLatin1String("read"))
        return {"Prints files of the marking module, each after a header line.\n"
                "A file id is four hex digits: BF01 holds the device record, EF01 the\n"
                "components record.",
                true, false, "FILEID"};
    if (name == QLatin1String("inventory"))
        return {"Prints this computer's device record, an empty line and its components\n"
                "record, as a factory writes them into a new module. Needs the superuser.",
                false, true, nullptr};
    return {"Compares the records of the marking module with this computer, field by\n"
            "field, as the window does. Needs the superuser.",
            true, true, nullptr};
}

int usage_error(const commands::Options& options, const QString& message) {
    output::print_usage_error(options, message);
    return commands::USAGE;
}

void print_stdout(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mm-tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MM_VERSION));
    const QString version_line = QStringLiteral("mm-tool " MM_VERSION "\n");

    QStringList args = QCoreApplication::arguments();
    commands::Options options;
    options.argv = args;
    options.json = args.contains(QStringLiteral("--json"));

    const QString first = args.value(1);
    if (first == QLatin1String("-h") || first == QLatin1String("--help") ||
        first == QLatin1String("--help-all")) {
        print_stdout(OVERVIEW);
        return 0;
    }
    if (first == QLatin1String("-v") || first == QLatin1String("--version")) {
        print_stdout(version_line);
        return 0;
    }
    if (first.isEmpty())
        return usage_error(options, QStringLiteral("no command given"));
    if (!COMMANDS.contains(first))
        return usage_error(options, QStringLiteral("unknown command '%1'").arg(first));
    options.command = first;

    const Command command = command_of(first);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(command.description));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port({"p", "port"},
                                  "Serial port of the module (default: find it as the window "
                                  "does).",
                                  "PATH");
    const QCommandLineOption json("json", "Print one JSON object (see mm-tool(8)).");
    const QCommandLineOption verbose("verbose",
                                     "Trace every exchange with the module and every command run "
                                     "on standard error.");
    const QCommandLineOption timeout("tool-timeout",
                                     "End a system tool that runs longer than this (default 120).",
                                     "SECONDS", "120");
    const QCommandLineOption lock_timeout(
        "lock-timeout",
        "Wait this long for a module that another check is reading (default 30); 0 does not "
        "wait.",
        "SECONDS", "30");
    if (command.port) {
        parser.addOption(port);
        parser.addOption(lock_timeout);
    }
    parser.addOption(json);
    parser.addOption(verbose);
    if (command.tools)
        parser.addOption(timeout);
    if (command.positional)
        parser.addPositionalArgument(command.positional, "Files to print, e.g. BF01 EF01.",
                                     "FILEID...");

    args.removeAt(1);
    if (!parser.parse(args))
        return usage_error(options, parser.errorText());
    // Qt offers --help-all beside --help; this program has no toolkit options
    // to add, so both show the same text.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Qt's first line names the program by the path it was started as.
        const QString text = parser.helpText();
        print_stdout(
            QStringLiteral("Usage: mm-tool %1 [options]%2\n")
                .arg(first, command.positional ? QStringLiteral(" FILEID...") : QString()) +
            text.mid(text.indexOf(u'\n') + 1) +
            QStringLiteral("\nSee mm-tool(8) for the exit status and the JSON report.\n"));
        return 0;
    }
    if (parser.isSet(version)) {
        print_stdout(version_line);
        return 0;
    }

    options.verbose = parser.isSet(verbose);
    if (command.port) {
        const QStringList ports = parser.values(port);
        // An unset variable in a script must not turn into probing every tty.
        if (ports.size() > 1)
            return usage_error(options, QStringLiteral("--port given more than once"));
        if (ports.size() == 1 && ports.first().isEmpty())
            return usage_error(options, QStringLiteral("--port needs a path, not an empty text"));
        options.port = ports.value(0);
        bool ok = false;
        options.lock_timeout_s = parser.value(lock_timeout).toInt(&ok);
        if (!ok || options.lock_timeout_s < 0 || options.lock_timeout_s > 86400)
            return usage_error(options,
                               QStringLiteral("--lock-timeout needs whole seconds, 0 to 86400"));
    }
    if (command.tools) {
        bool ok = false;
        options.tool_timeout_s = parser.value(timeout).toInt(&ok);
        if (!ok || options.tool_timeout_s <= 0 || options.tool_timeout_s > 86400)
            return usage_error(options,
                               QStringLiteral("--tool-timeout needs whole seconds, 1 to 86400"));
    }
    options.file_ids = parser.positionalArguments();
    if (command.positional && options.file_ids.isEmpty())
        return usage_error(options, QStringLiteral("no file id given"));
    if (!command.positional && !options.file_ids.isEmpty())
        return usage_error(
            options, QStringLiteral("unexpected argument '%1'").arg(options.file_ids.first()));
    // Every id is checked before the module is looked for, so a bad one
    // neither probes the ports nor follows a read of the good ones.
    for (const QString& id : options.file_ids) {
        try {
            backend_mm::file_id(id);
        } catch (const std::exception&) {
            return usage_error(
                options,
                QStringLiteral("'%1' is not a file id (four hex digits, such as BF01)").arg(id));
        }
    }

    const commands::Outcome outcome = first == QLatin1String("read") ? commands::read(options)
                                      : first == QLatin1String("inventory")
                                          ? commands::inventory(options)
                                          : commands::verify(options);
    if (options.json)
        output::print_json(output::json_report(options, outcome));
    else
        output::print_text(options, outcome);
    return outcome.status;
}
