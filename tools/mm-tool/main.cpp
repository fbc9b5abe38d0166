// mm-tool: the command-line companion of the window, for service engineers
// and for scripts run across many computers. It runs the window's own check.

#include "common/files.h"
#include "link/backend_mm.h"
#include "tools/mm-tool/commands.h"
#include "tools/mm-tool/monitoring.h"
#include "tools/mm-tool/output.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

namespace {

// main checks the first argument against this list before it calls command_of(), which treats a
// name it does not know as verify.
const QStringList COMMANDS = {"read", "inventory", "verify", "status"};

// Shown when help is asked for in place of a command; the help of a single command is built from
// command_of() and the parser.
const char* const OVERVIEW =
    "Usage: mm-tool COMMAND [OPTION]...\n"
    "Reads the computer's marking module and checks the hardware recorded in it.\n"
    "\n"
    "Commands:\n"
    "  read FILEID...   print files of the module (FILEID: four hex digits, such as\n"
    "                   BF01, the device record, or EF01, the components record)\n"
    "  inventory        print this computer's device and components records\n"
    "  verify           compare the module's records with this computer\n"
    "  status           the last daily check's result, for monitoring plugins\n"
    "\n"
    "  -h, --help       show this text; COMMAND --help shows the command's options\n"
    "  -v, --version    show the version\n"
    "\n"
    "Exit status: a sum of 1 (command line not understood), 2 (module not found or\n"
    "a file unreadable), 4 (a system tool failed), 8 (a field does not match),\n"
    "16 (a system value is empty or unknown), 32 (verify: an output could not be\n"
    "written); status answers 0, 2 or 3 as monitoring plugins do. See mm-tool(8).\n";

// A plugin's answer when its own command line is wrong.
constexpr int PLUGIN_UNKNOWN = 3;

// Decides which options a command accepts: port adds --port and --lock-timeout, tools adds
// --tool-timeout. A positional name means that at least one file id is required, nullptr that none
// may be given.
struct Command {
    const char* description;
    bool port;
    bool tools;
    const char* positional; // nullptr: none taken
};

// What remains after the three comparisons is verify, so a new command needs a branch of its own
// here as well as an entry in COMMANDS.
Command command_of(const QString& name) {
    if (name == QLatin1String("read"))
        return {"Prints files of the marking module; a header line before each when there\n"
                "are several. A file id is four hex digits: BF01 holds the device record,\n"
                "EF01 the components record.",
                true, false, "FILEID"};
    if (name == QLatin1String("inventory"))
        return {"Prints this computer's device record, an empty line and its components\n"
                "record, as a factory writes them into a new module. Needs the superuser.",
                false, true, nullptr};
    if (name == QLatin1String("status"))
        return {"Tells the result of the last kept report of the daily check in one line,\n"
                "as monitoring plugins do: exit 0 OK (match), 2 CRITICAL (mismatch),\n"
                "3 UNKNOWN (the check could not be done, or no recent report). Needs\n"
                "neither the module nor the superuser, only the report.",
                false, false, nullptr};
    return {"Compares the records of the marking module with this computer, field by\n"
            "field, as the window does. Needs the superuser.",
            true, true, nullptr};
}

void print_stdout(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
}

// Whole seconds (or hours) from an option, within [low, high].
bool whole_number(const QString& text, int low, int high, int& into) {
    bool ok = false;
    into = text.toInt(&ok);
    return ok && into >= low && into <= high;
}

// The metrics, the kept report and the journal entry of a verify, each
// attempted on its own: one that cannot be written stops none of the others
// and leaves the result as the check found it, but is named in those written
// after it and on standard error, and sets the OUTPUT bit of the exit status.
void deliver(const commands::Options& options, commands::Outcome& outcome) {
    // Takes the writing as a callback so that everything it does, building the content included,
    // happens inside the try. The JSON of the report and of the journal is thus built after
    // earlier failures were noted; made once beforehand, it would lack them.
    const auto attempt = [&](const QString& what, const std::function<void()>& write) {
        try {
            write();
        } catch (const std::exception& e) {
            // Added as a bit so that the check's own result survives: a mismatch (8) with an
            // unwritable report (32) ends as 40.
            outcome.status |= commands::OUTPUT;
            outcome.output_failures
                << QStringLiteral("%1 could not be written: %2")
                       .arg(what, commands::bounded(QString::fromUtf8(e.what())));
            std::fprintf(stderr, "mm-tool: %s\n",
                         output::escaped(outcome.output_failures.last()).toUtf8().constData());
        }
    };
    // An empty path means that the option was not given. The metrics come first, so a failure here
    // can still be named in the report and in the journal entry.
    if (!options.textfile.isEmpty())
        attempt(QStringLiteral("the metrics"), [&] {
            files::write_whole(options.textfile, monitoring::metrics(outcome, outcome.time), 0644);
        });
    // Serial numbers are root's (the kernel keeps them root-only): the
    // report is for root and the adm group.
    if (!options.save_report.isEmpty())
        attempt(QStringLiteral("the kept report"), [&] {
            files::write_whole(options.save_report,
                               output::compact(output::json_report(options, outcome)) + '\n', 0640,
                               "adm");
        });
    if (options.journal)
        attempt(QStringLiteral("the journal entry"), [&] {
            monitoring::send_to_journal(outcome,
                                        output::compact(output::json_report(options, outcome)));
        });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mm-tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MM_VERSION));
    const QString version_line = QStringLiteral("mm-tool " MM_VERSION "\n");

    // This copy is changed for the parser, while options.argv keeps the arguments as they were
    // typed.
    QStringList args = QCoreApplication::arguments();
    commands::Options options;
    options.argv = args;
    // --json=compact is --json on one line, as smartctl's --json=c.
    for (QString& arg : args)
        if (arg == QLatin1String("--json=compact")) {
            // The option is declared without a value, and Qt's parser would refuse
            // "--json=compact" as an unexpected one. The form is remembered in options.compact
            // instead.
            arg = QStringLiteral("--json");
            options.compact = true;
        }
    // Looked up before the parser runs, because a usage error found earlier or by the parser
    // itself is reported with these options too.
    options.json = args.contains(QStringLiteral("--json"));

    // value() gives an empty text when there is no argument, which leads to the "no command given"
    // error below.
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
    // Reports the message and returns the exit status, so callers write "return usage_error(...)".
    // The command is still empty while the name has not been accepted, so those errors end with
    // USAGE. For status that value, 1, would read as WARNING to a monitoring system, hence UNKNOWN
    // and a line on standard output.
    const auto usage_error = [&](const QString& message) -> int {
        output::print_usage_error(options, message);
        if (options.command != QLatin1String("status"))
            return commands::USAGE;
        // A plugin always answers with its one line.
        print_stdout(monitoring::unknown(QStringLiteral("usage: ") + message).line + '\n');
        return PLUGIN_UNKNOWN;
    };
    if (first.isEmpty())
        return usage_error(QStringLiteral("no command given"));
    if (!COMMANDS.contains(first))
        return usage_error(QStringLiteral("unknown command '%1'").arg(first));
    // Set once the name is known to be valid; from here on usage_error() can tell status from the
    // others.
    options.command = first;
    const bool verify = first == QLatin1String("verify");
    const bool status = first == QLatin1String("status");
    // A plugin's answer is its one line, never a report.
    options.json = options.json && !status;

    const Command command = command_of(first);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(command.description));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port({"p", "port"},
                                  "Serial port of the module (default: find it as the window "
                                  "does).",
                                  "PATH");
    const QCommandLineOption json("json", "Print one JSON object (see mm-tool(8)); --json=compact "
                                          "prints it on one line.");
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
    const QCommandLineOption save_report(
        "save-report", "Also write the JSON report to PATH, whole, readable by root and adm.",
        "PATH");
    const QCommandLineOption textfile(
        "textfile", "Write the check's metrics to PATH in node_exporter's textfile format.",
        "PATH");
    const QCommandLineOption journal(
        "journal", "Write one journal entry with the result instead of the text output.");
    const QCommandLineOption known_port(
        "known-port",
        "Try the port kept in FILE first, and keep there the port the module is found on.", "FILE");
    const QCommandLineOption only_known_ports(
        "only-known-ports",
        "Probe only the --known-port's port and the preferred ports, never other terminals.");
    // The default is taken from Options, so parser.value() gives the same path when the option is
    // absent; --max-age works likewise.
    const QCommandLineOption report(
        "report", "The kept report to read (default /var/lib/mm-check/last-report.json).", "PATH",
        options.report);
    const QCommandLineOption max_age("max-age", "A report older than this is UNKNOWN (default 26).",
                                     "HOURS", QString::number(options.max_age_h));
    // Each command gets just the options it uses. One that belongs to another command is then an
    // error from the parser instead of being silently ignored.
    if (command.port) {
        parser.addOption(port);
        parser.addOption(lock_timeout);
    }
    if (!status) {
        parser.addOption(json);
        parser.addOption(verbose);
    }
    if (command.tools)
        parser.addOption(timeout);
    if (verify) {
        parser.addOption(save_report);
        parser.addOption(textfile);
        parser.addOption(journal);
        parser.addOption(known_port);
        parser.addOption(only_known_ports);
    }
    if (status) {
        parser.addOption(report);
        parser.addOption(max_age);
    }
    if (command.positional)
        parser.addPositionalArgument(command.positional, "Files to print, e.g. BF01 EF01.",
                                     "FILEID...");

    // The command's name would otherwise count as the first positional argument. The program's
    // name stays in front, because the parser skips the first entry.
    args.removeAt(1);
    // parse() merely reports failure, where process() would print its own message and exit, going
    // round usage_error() and its status for plugins.
    if (!parser.parse(args))
        return usage_error(parser.errorText());
    // Qt offers --help-all beside --help; this program has no toolkit options
    // to add, so both show the same text.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Qt's first line names the program by the path it was started as.
        const QString text = parser.helpText();
        // Qt's first line is cut off at the newline and replaced by one with the command's name.
        // If there were no newline, indexOf would give -1 and the whole text would be kept.
        print_stdout(
            QStringLiteral("Usage: mm-tool %1 [options]%2\n")
                .arg(first, command.positional ? QStringLiteral(" FILEID...") : QString()) +
            text.mid(text.indexOf(u'\n') + 1) +
            QStringLiteral("\nSee mm-tool(8) for the exit status and the JSON report.\n"));
        // Help ends the run before the arguments are checked, so "read --help" works without a
        // file id.
        return 0;
    }
    if (parser.isSet(version)) {
        print_stdout(version_line);
        return 0;
    }

    // Options that were not added to the parser must not be asked for, as Qt prints a warning for
    // them. The test for status comes first for that reason, as do the conditions around the
    // groups below.
    options.verbose = !status && parser.isSet(verbose);
    if (command.port) {
        // All given values are fetched, because value() would quietly return the last one and hide
        // a repeated option.
        const QStringList ports = parser.values(port);
        // An unset variable in a script must not turn into probing every tty.
        if (ports.size() > 1)
            return usage_error(QStringLiteral("--port given more than once"));
        if (ports.size() == 1 && ports.first().isEmpty())
            return usage_error(QStringLiteral("--port needs a path, not an empty text"));
        // Without the option this is empty, which stands for searching for the module; an empty
        // text given on purpose was refused above.
        options.port = ports.value(0);
        // The default "30" passes through the same check when the option is absent. 0 is allowed
        // here, unlike for --tool-timeout, and the upper limit is one day.
        if (!whole_number(parser.value(lock_timeout), 0, 86400, options.lock_timeout_s))
            return usage_error(QStringLiteral("--lock-timeout needs whole seconds, 0 to 86400"));
    }
    if (command.tools && !whole_number(parser.value(timeout), 1, 86400, options.tool_timeout_s))
        return usage_error(QStringLiteral("--tool-timeout needs whole seconds, 1 to 86400"));
    if (verify) {
        options.save_report = parser.value(save_report);
        options.textfile = parser.value(textfile);
        options.journal = parser.isSet(journal);
        options.known_port = parser.value(known_port);
        options.only_known_ports = parser.isSet(only_known_ports);
    }
    options.file_ids = parser.positionalArguments();
    if (command.positional && options.file_ids.isEmpty())
        return usage_error(QStringLiteral("no file id given"));
    // Names the first surplus argument, so a stray word after verify is not mistaken for something
    // the command took into account.
    if (!command.positional && !options.file_ids.isEmpty())
        return usage_error(
            QStringLiteral("unexpected argument '%1'").arg(options.file_ids.first()));
    // Every id is checked before the module is looked for, so a bad one
    // neither probes the ports nor follows a read of the good ones.
    for (const QString& id : options.file_ids) {
        try {
            // Called for its exception alone; the result is dropped, and the command gets the ids
            // as text.
            backend_mm::file_id(id);
        } catch (const std::exception&) {
            return usage_error(
                QStringLiteral("'%1' is not a file id (four hex digits, such as BF01)").arg(id));
        }
    }

    // status leaves here with the plugin's own code, before a command that uses the module or the
    // system tools can start.
    if (status) {
        // The highest age, 8760 hours, is 365 days; the refusal goes through usage_error() and so
        // ends as UNKNOWN.
        if (!whole_number(parser.value(max_age), 1, 8760, options.max_age_h))
            return usage_error(QStringLiteral("--max-age needs whole hours, 1 to 8760"));
        const monitoring::Status answer = monitoring::status(
            parser.value(report), options.max_age_h, QDateTime::currentDateTimeUtc());
        print_stdout(answer.line + '\n');
        return answer.code;
    }

    QElapsedTimer clock;
    clock.start();
    // The name was checked above and status has returned, so the last branch can only be verify.
    commands::Outcome outcome = first == QLatin1String("read")        ? commands::read(options)
                                : first == QLatin1String("inventory") ? commands::inventory(options)
                                                                      : commands::verify(options);
    outcome.duration_s = clock.nsecsElapsed() / 1e9;
    // Set before deliver(), which passes this time on to the metrics.
    outcome.time = QDateTime::currentDateTimeUtc();
    // Delivery comes before printing, so that failures noted there are in the outcome when the
    // result is shown and their bit is in the status returned.
    if (verify)
        deliver(options, outcome);
    // --journal replaces the text output but not the JSON: with both options the object is still
    // printed.
    if (options.json)
        output::print_json(output::json_report(options, outcome), options.compact);
    else if (!options.journal)
        output::print_text(options, outcome);
    return outcome.status;
}
