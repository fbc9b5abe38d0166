/*
 * Turns the arguments of mm-tool into a Request: either a command with its options filled in, or
 * an answer already printed together with its exit status. One table holds the commands, each with
 * its options and the action to run, and the same table feeds the general help, a command's own
 * help and the parsing. parse() finds the command in it, hands its options to Qt's parser, and
 * take() then passes the parsed values to each option's store function, which writes them into the
 * shared Options or returns why it refuses them. Store functions run in table order, so one may
 * rely on fields that options listed before it have set. A refused verify that was told to keep
 * its result still goes to monitoring, while other refusals end as a usage error.
 */
#include "mm-tool/command_line.h"

#include "link/backend_mm.h"
#include "mm-tool/monitoring.h"
#include "mm-tool/notify.h"
#include "mm-tool/output.h"
#include "mm-tool/story_commands.h"
#include "report/acceptance.h"
#include "report/status_line.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QElapsedTimer>

namespace command_line {

namespace {

// Whole seconds (or hours) from an option, within [low, high].
bool whole_number(const QString& text, int low, int high, int& into) {
    // Text that is no decimal int, such as "abc", "1.5" or a number too large for int, clears `ok`
    // and leaves 0 in `into`. `into` is written whatever the outcome, so only the return value
    // tells whether it may be used.
    bool ok = false;
    into = text.toInt(&ok);
    return ok && into >= low && into <= high;
}

// Where an option may be repeated, the last one given wins. An option that was not given, and has
// no default, yields a null string rather than an access past the end of an empty list.
QString last(const QStringList& values) {
    return values.isEmpty() ? QString() : values.last();
}

// Stricter than the other path options: a repeated --port is refused instead of letting the last
// one win. The trailing MM_CHECK_PORT is the setting's name, which parse() quotes when a verify
// that keeps its result refuses the value.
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
                // Only an option that was given can reach this with an empty value; one left out
                // arrives as an empty list. The two must stay apart, because an empty port means
                // that the module is searched for.
                if (values.size() == 1 && values.first().isEmpty())
                    return QStringLiteral("--port needs a path, not an empty text");
                o.port = last(values);
                return {};
            },
            "MM_CHECK_PORT"};
}

// The entry is here so that Qt's parser accepts the option, the help shows it, and parse() can
// tell from the table which commands can print JSON. Its store function has nothing to set, as
// parse() reads the flag from the raw arguments.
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
    // The member pointer is captured by value, so the store function stays valid after this call
    // returns and can write into whichever Options it is later given.
    return {{name},
            argument,
            default_value,
            help,
            [field](const QStringList& values, commands::Options& o) {
                // Assigned even when the option is absent, which leaves the field empty unless the
                // table gives a default. The text is not checked here, so a store function of this
                // kind never refuses anything.
                o.*field = last(values);
                return QString();
            }};
}

// Only presence counts: take() passes one placeholder value when the flag was given and an empty
// list otherwise. The field is written in both cases, so it ends up false when the flag is
// missing.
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
    // The store function copies the name, the argument and the limits, because it runs long after
    // these parameters are gone.
    return {{name},
            argument,
            default_value,
            help,
            [=](const QStringList& values, commands::Options& o) -> QString {
                if (whole_number(last(values), low, high, o.*field))
                    return {};
                // The first arg() call fills %1 and %2 in a single pass, and the two numbers then
                // take the lowest markers left, %3 and %4. The argument's name doubles as the
                // unit, so it has to be a plural word such as SECONDS or HOURS for the message to
                // read well.
                return QStringLiteral("--%1 needs whole %2, %3 to %4")
                    .arg(name, argument.toLower())
                    .arg(low)
                    .arg(high);
            }};
}

Option lock_timeout() {
    Option option = whole_option("lock-timeout", "SECONDS", "30",
                                 "Wait this long for a module that another check is reading; 0 "
                                 "does not wait.",
                                 0, 86400, &commands::Options::lock_timeout_s);
    // whole_option() takes no setting, so it is added afterwards. The name serves the error
    // message alone: a refused --lock-timeout of a verify that keeps its result is blamed on this
    // setting, while for a read only the option itself is named.
    option.setting = QStringLiteral("MM_CHECK_LOCK_TIMEOUT");
    return option;
}

// The service's wrapper gives what it refused in the settings; the run then
// is a check that could not be done, told to every output, never a silent
// usage line.
Option refused() {
    // The store function returns its own value as the reason for refusal, so take() treats the run
    // as a bad command line and the check never starts. From there it follows the same path in
    // parse() as any refused setting. As the first refusal wins, a wrong option listed earlier in
    // the table is reported instead of this text.
    return {{"refused"},
            "TEXT",
            {},
            "Do not check: tell every output that the check could not be done because of TEXT (a "
            "setting the service refused).",
            [](const QStringList& values, commands::Options&) { return last(values); }};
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

Option textfile() {
    Option option =
        path_option("textfile", "PATH", {},
                    "Write the check's metrics to PATH in node_exporter's textfile format.",
                    &commands::Options::textfile);
    // As with --lock-timeout, this is the setting to name if the option is ever refused; the value
    // itself comes from the command line.
    option.setting = QStringLiteral("MM_CHECK_TEXTFILE_DIR");
    return option;
}

Option text_option(const QString& name, const QString& argument, const QString& help,
                   QString commands::Options::*field) {
    // Free text follows the same rule as a path: kept as typed, the last one wins, and an absent
    // option leaves the field empty. There is no default to show in the help.
    return path_option(name, argument, {}, help, field);
}

// A check command: timed, a verify's outputs delivered, then shown.
Action check(commands::Outcome (*command)(const commands::Options&), bool delivered) {
    // Captures the function pointer and the flag by value, since the action is kept in the table
    // and called much later.
    return [command, delivered](const commands::Options& options) {
        QElapsedTimer clock;
        clock.start();
        commands::Outcome outcome = command(options);
        // Nanoseconds divided by 1e9 give fractional seconds, so 1500000000 becomes 1.5. Duration
        // and time are set before delivery and display, so that both get an outcome that already
        // carries them; the time is the end of the command, in UTC.
        outcome.duration_s = clock.nsecsElapsed() / 1e9;
        outcome.time = QDateTime::currentDateTimeUtc();
        if (delivered)
            monitoring::deliver(options, outcome);
        output::present(options, outcome);
        return outcome.status;
    };
}

// The exit code and the printed line come from the same answer, so the two cannot disagree. The
// current time is passed in as the moment against which the report's age is judged.
int status(const commands::Options& options) {
    const status_line::Status answer = status_line::status(
        options.report, options.attempt, options.max_age_h, QDateTime::currentDateTimeUtc());
    output::print(answer.line + '\n');
    return answer.code;
}

// The order matters in two ways: commands are listed in the help as they stand here, and take()
// stores each command's options in sequence. Options used by several commands come from the helper
// functions above, which keeps their names, limits and defaults the same everywhere. The --attempt
// option is spelled out twice because only status gives it a default; a verify without it has an
// empty path.
QList<Command> make_commands() {
    using O = commands::Options;
    return {
        {"read",
         "print files of the module (FILEID: four hex digits, such as BF01, the device "
         "record, or EF01, the components record)",
         "Prints files of the marking module; a header line before each when there\n"
         "are several. A file id is four hex digits: BF01 holds the device record,\n"
         "EF01 the components record.",
         "FILEID",
         {port(), lock_timeout(), json(), verbose()},
         check(commands::read, false)},
        {"inventory",
         "print this computer's device and components records",
         "Prints this computer's device record, an empty line and its components\n"
         "record, as a factory writes them into a new module. Needs the superuser.",
         {},
         {json(), verbose(), tool_timeout()},
         check(commands::inventory, false)},
        {"verify",
         "compare the module's records with this computer",
         "Compares the records of the marking module with this computer, field by\n"
         "field, as the window does. Needs the superuser.",
         {},
         {port(),
          lock_timeout(),
          json(),
          verbose(),
          tool_timeout(),
          path_option("save-report", "PATH", {},
                      "Also write the JSON report to PATH, whole, readable by root and adm.",
                      &O::save_report),
          textfile(),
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
          accepted_file(),
          path_option("attempt", "PATH", {},
                      "Keep a record of this attempt in PATH (written last, whatever failed), "
                      "for status.",
                      &O::attempt),
          refused(),
          // After --save-report in this table, so that its value is known here.
          {{"notify"},
           {},
           {},
           "With --save-report: when the result, a field's values or an acceptance's state "
           "changed, queue an event for the hooks (mm-tool notify) in the events folder beside "
           "the report.",
           [](const QStringList& values, O& o) -> QString {
               // The flag is stored before the check, so the field is set even when the option is
               // refused. The path is already known because take() has run the store function of
               // --save-report by now; moved above it, this would refuse every --notify.
               o.notify = !values.isEmpty();
               return o.notify && o.save_report.isEmpty()
                          ? QStringLiteral("--notify needs --save-report")
                          : QString();
           }}},
         check(commands::verify, true)},
        {"status",
         "the last daily check's result, for monitoring plugins",
         "Tells the result of the last kept report of the daily check in one line,\n"
         "as monitoring plugins do: exit 0 OK (match, or accepted), 1 WARNING\n"
         "(accepted, an acceptance ending within 14 days), 2 CRITICAL (mismatch),\n"
         "3 UNKNOWN (the check could not be done, or no recent report). Needs\n"
         "neither the module nor the superuser, only the report.",
         {},
         {kept_report(), max_age(),
          path_option("attempt", "PATH", "/run/mm-check/last-attempt.json",
                      "The record of the last check's attempt; when it could not keep its "
                      "report, the report is not current.",
                      &O::attempt)},
         status},
        {"history",
         "the changes the daily check saw, since when",
         "Prints the daily check's history of changes: every run whose result or\n"
         "values differed from the run before, oldest first. Needs only read access\n"
         "to the kept report's folder, as status does.",
         {},
         {kept_report(), json()},
         story_commands::history},
        {"accept",
         "accept one exact difference until a date (--list, --remove)",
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
          accepted_file(), json()},
         story_commands::accept},
        {"notify",
         "give the daily check's events to the hooks in /etc/mm-check/notify.d (--test)",
         "Gives each event the daily check queued (a change of the result, of a\n"
         "field's values or of an acceptance's state) to every hook in the hooks'\n"
         "folder, each alone, the event in MM_CHECK_* variables and the report on\n"
         "standard input; an event stays until every hook took it. With --test,\n"
         "queues a test event instead, which mm-check-notify.service delivers.\n"
         "Needs the superuser.",
         {},
         {kept_report(),
          path_option("hooks", "DIR", notify::DEFAULT_HOOKS,
                      "The hooks: root's programs, run in the order of their names.", &O::hooks),
          whole_option("hook-timeout", "SECONDS", "60", "End a hook that runs longer than this.", 1,
                       3600, &O::hook_timeout_s),
          flag("test", "Queue a test event (MM_CHECK_EVENT=test) for the hooks.", &O::test)},
         notify::command},
    };
}

} // namespace

const QList<Command>& commands() {
    // Built on the first call and kept until the program ends. The list is const and never
    // rebuilt, which is what lets find() and a Request hold plain pointers to its entries.
    static const QList<Command> all = make_commands();
    return all;
}

// Matches the whole name exactly, with no abbreviations and with case respected. Returns null for
// an unknown name, which parse() must test before using the result; the pointer is not owned by
// the caller.
const Command* find(const QString& name) {
    for (const Command& command : commands())
        if (command.name == name)
            return &command;
    return nullptr;
}

// Puts the default before the first semicolon, or before the last character when there is none: "A
// report older than this is UNKNOWN." becomes "A report older than this is UNKNOWN (default 26)."
// A help text with a default must therefore end in a full stop, or its last letter would be cut
// off and moved behind the bracket.
QString help_text(const Option& option) {
    if (option.default_value.isEmpty())
        return option.help;
    // "Wait this long ...; 0 does not wait." -> "... (default 30); 0 does not wait."
    const qsizetype end =
        option.help.indexOf(u';') >= 0 ? option.help.indexOf(u';') : option.help.size() - 1;
    return option.help.left(end) + QStringLiteral(" (default %1)").arg(option.default_value) +
           option.help.mid(end);
}

namespace {

// A plugin's answer when its own command line is wrong.
constexpr int PLUGIN_UNKNOWN = 3;
// Where the overview's texts begin and end, as the rest of the help.
constexpr qsizetype OVERVIEW_INDENT = 19;
constexpr qsizetype WIDTH = 79;

// `text` wrapped at WIDTH columns after `first` (which the first line
// starts with), the next lines indented to line up under the text.
QString wrapped(const QString& first, const QString& text, qsizetype indent) {
    QString out = first;
    // Counts the columns after the last line break in `first`. Without a break lastIndexOf() gives
    // -1 and the whole length counts; "\n  -h, --help       " has 20 characters, its break at 0,
    // and so starts at column 19.
    qsizetype line = first.size() - first.lastIndexOf(u'\n') - 1;
    for (const QString& word : text.split(u' ')) {
        // The 1 stands for the space before the word. At column 70 a word of 8 letters ends at 79
        // and stays, while one of 9 goes to the next line. At the indent itself neither a break
        // nor a space is added, so a word too long for the width is put on a line of its own,
        // uncut.
        if (line > indent && line + 1 + word.size() > WIDTH) {
            out += u'\n' + QString(indent, u' ');
            line = indent;
        } else if (line > indent) {
            out += u' ';
            ++line;
        }
        out += word;
        line += word.size();
    }
    return out + u'\n';
}

// Gives "read FILEID..." for a command that takes arguments and the bare name for the others.
QString synopsis(const Command& command) {
    return command.positional.isEmpty()
               ? command.name
               : QStringLiteral("%1 %2...").arg(command.name, command.positional);
}

// The overview of --help: every command of the table with its summary, and
// the exit status bits from their one table.
QString overview() {
    QString text = QStringLiteral(
        "Usage: mm-tool COMMAND [OPTION]...\n"
        "Reads the computer's marking module and checks the hardware recorded in it.\n\n"
        "Commands:\n");
    // Two leading spaces, the synopsis padded to 16 and one more space make 19 columns, the indent
    // of the summaries. "read FILEID..." takes 14 of the 16; a synopsis longer than 16 would not
    // be cut but would push its summary out of line.
    for (const Command& command : commands())
        text += wrapped(QStringLiteral("  ") +
                            synopsis(command).leftJustified(OVERVIEW_INDENT - 3) + u' ',
                        command.summary, OVERVIEW_INDENT);
    text += wrapped(QStringLiteral("\n  -h, --help       "),
                    QStringLiteral("show this text; COMMAND --help shows the command's options"),
                    OVERVIEW_INDENT);
    text += wrapped(QStringLiteral("  -v, --version    "), QStringLiteral("show the version"),
                    OVERVIEW_INDENT);
    QStringList bits;
    for (const report::Bit& bit : report::STATUS_BITS)
        bits << QStringLiteral("%1 (%2)").arg(bit.value).arg(QLatin1String(bit.meaning));
    return text +
           wrapped(QStringLiteral("\n"),
                   QStringLiteral("Exit status: a sum of ") + bits.join(QStringLiteral(", ")) +
                       QStringLiteral("; status answers 0, 1, 2 or 3 as monitoring "
                                      "plugins do. See mm-tool(8)."),
                   0);
}

const QString VERSION_LINE = QStringLiteral("mm-tool " MM_VERSION "\n");

// The command's own help; Qt's first line named the program by the path it
// was started as.
QString command_help(const Command& command, const QCommandLineParser& parser) {
    // Everything up to the first line break of Qt's text is replaced by our own usage line. If
    // there were no break, indexOf() would give -1 and the text would be kept whole from position
    // 0.
    const QString text = parser.helpText();
    return QStringLiteral("Usage: mm-tool %1 [options]%2\n")
               .arg(command.name, command.positional.isEmpty()
                                      ? QString()
                                      : QStringLiteral(" %1...").arg(command.positional)) +
           text.mid(text.indexOf(u'\n') + 1) +
           QStringLiteral("\nSee mm-tool(8) for the exit status and the JSON report.\n");
}

// Why the options and positional arguments parsed for `command` are not
// acceptable, empty when they are; `options` takes their values.
// Every option is taken, also after a refused one, so that a verify's outputs
// are known whatever else is wrong; `setting` names the service's setting
// behind the first refused value, when there is one.
QString take(const Command& command, const QCommandLineParser& parser, commands::Options& options,
             QString& setting) {
    QString first_wrong;
    for (const Option& option : command.options) {
        // The last name is the long one, as in {"p", "port"}; Qt treats the names of an option as
        // equal, so asking for one of them also finds a value given by the other.
        const QString name = option.names.last();
        // parser.values() is empty for an option that takes no value, so presence has to be asked
        // for separately and is turned into a list with one entry.
        QStringList values = option.argument.isEmpty()
                                 ? (parser.isSet(name) ? QStringList{"true"} : QStringList{})
                                 : parser.values(name);
        // Qt's parser is not told the defaults, so an empty list here means that the option was
        // not given. The default then passes through the same store function, and the same limits,
        // as a typed value.
        if (values.isEmpty() && !option.default_value.isEmpty())
            values = {option.default_value};
        const QString wrong = option.store(values, options);
        // Only the first refusal is kept, with its setting. If that option has no setting, the
        // name stays empty even when a later refused option has one, so a message is never paired
        // with another option's setting.
        if (first_wrong.isEmpty() && !wrong.isEmpty()) {
            first_wrong = wrong;
            setting = option.setting;
        }
    }
    if (!first_wrong.isEmpty())
        return first_wrong;
    // Reached only when every option was accepted; after a refused option the file ids stay unset.
    options.file_ids = parser.positionalArguments();
    if (!command.positional.isEmpty() && options.file_ids.isEmpty())
        return QStringLiteral("no file id given");
    if (command.positional.isEmpty() && !options.file_ids.isEmpty())
        return QStringLiteral("unexpected argument '%1'").arg(options.file_ids.first());
    // Every id is checked before the module is looked for, so a bad one
    // neither probes the ports nor follows a read of the good ones.
    for (const QString& id : options.file_ids) {
        // The call is made only for its exception, and its result is dropped.
        try {
            backend_mm::file_id(id);
        } catch (const std::exception&) {
            return QStringLiteral("'%1' is not a file id (four hex digits, such as BF01)").arg(id);
        }
    }
    return {};
}

} // namespace

// Takes a copy of the arguments because it edits them. They are expected as the program received
// them, with its own name at 0 and the command at 1. A request whose `finished` this function did
// not set is one still to be run.
Request parse(QStringList args) {
    Request request;
    commands::Options& options = request.options;
    // Copied before the list is edited, so this keeps the command line as typed, with
    // --json=compact and the command's name still in it.
    options.argv = args;
    // --json=compact is --json on one line, as smartctl's --json=c.
    for (QString& arg : args)
        if (arg == QLatin1String("--json=compact")) {
            // The option is declared without a value, so Qt's parser would reject the form with
            // "=compact" as an error.
            arg = QStringLiteral("--json");
            options.compact = true;
        }
    // Read before the command is known, so that a missing or unknown command can already be
    // reported as JSON.
    options.json = args.contains(QStringLiteral("--json"));
    // Changes the outer request through the reference and returns a copy of it. A caller may
    // therefore return the result at once, or ignore it and go on with the request, as the end of
    // this function does.
    const auto finish = [&](const QString& text, int status) {
        output::print(text);
        request.finished = status;
        return request;
    };
    // Relies on options.command, which is empty until the command has been found; errors before
    // that point end with the general usage status. For status, the message is also printed as its
    // one-line answer with exit 3.
    const auto usage_error = [&](const QString& message) {
        output::print_usage_error(options, message);
        if (options.command != QLatin1String("status"))
            return finish({}, report::USAGE);
        // A plugin always answers with its one line.
        return finish(status_line::unknown(QStringLiteral("usage: ") + message).line + '\n',
                      PLUGIN_UNKNOWN);
    };

    // value() yields an empty string when there is no argument at all, so running the program
    // alone ends in "no command given" instead of an access out of range.
    const QString first = args.value(1);
    if (QStringList{"-h", "--help", "--help-all"}.contains(first))
        return finish(overview(), 0);
    if (first == QLatin1String("-v") || first == QLatin1String("--version"))
        return finish(VERSION_LINE, 0);
    if (first.isEmpty())
        return usage_error(QStringLiteral("no command given"));
    request.command = find(first);
    if (!request.command)
        return usage_error(QStringLiteral("unknown command '%1'").arg(first));
    const Command& command = *request.command;
    // Must be set before anything below can fail, as usage_error() decides by it whether to answer
    // like a plugin.
    options.command = first;
    // A command without --json (status: a plugin's answer is its one line)
    // never prints a report, not even of a usage error.
    options.json =
        options.json && std::any_of(command.options.begin(), command.options.end(),
                                    [](const Option& o) { return o.names == json().names; });

    QCommandLineParser parser;
    parser.setApplicationDescription(command.description);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    for (const Option& option : command.options)
        parser.addOption(QCommandLineOption(option.names, help_text(option), option.argument));
    if (!command.positional.isEmpty())
        parser.addPositionalArgument(command.positional, "Files to print, e.g. BF01 EF01.",
                                     command.positional + QStringLiteral("..."));
    // Removes the command's name, which Qt would otherwise count as the first positional argument;
    // the program's name stays, as the parser skips the first entry.
    args.removeAt(1);
    // parse() reports an error by its return value, where process() would print it and end the
    // program, leaving no chance to deliver a refusal. Help and version are answered before
    // take(), so "read --help" works without a file id.
    const bool parsed = parser.parse(args);
    // Qt offers --help-all beside --help; this program has no toolkit options
    // to add, so both show the same text.
    if (parsed && (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))))
        return finish(command_help(command, parser), 0);
    if (parsed && parser.isSet(version))
        return finish(VERSION_LINE, 0);
    QString setting;
    // Called even when parsing failed, because the outputs a verify was given must be in `options`
    // before `kept` can be worked out.
    const QString wrong = take(command, parser, options, setting);
    if (parsed && wrong.isEmpty())
        return request;
    // A verify told to keep its result does so: the daily service's run
    // with a refused setting is then seen as one that could not check, the
    // setting named.
    const bool kept = command.name == QLatin1String("verify") &&
                      (options.journal || !options.save_report.isEmpty() ||
                       !options.textfile.isEmpty() || !options.attempt.isEmpty());
    // A parser error comes first, as it may be what made the values wrong. Otherwise a kept verify
    // with "--lock-timeout abc" says "--lock-timeout needs whole seconds, 0 to 86400 (the
    // service's setting MM_CHECK_LOCK_TIMEOUT)", and the same mistake typed by hand without an
    // output gets only the first part.
    const QString why = !parsed ? parser.errorText()
                        : setting.isEmpty() || !kept
                            ? wrong
                            : QStringLiteral("%1 (the service's setting %2)").arg(wrong, setting);
    // Called for what it prints and for the status it sets; the returned copy is not needed. When
    // the result is kept, the status that delivery returns then replaces the usage status, so this
    // order must stay.
    usage_error(why);
    if (kept)
        request.finished = monitoring::deliver_refusal(options, why);
    return request;
}

} // namespace command_line
