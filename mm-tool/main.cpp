// mm-tool: the command-line companion of the window, for service engineers
// and for scripts run across many computers. It runs the window's own check.

#include "common/files.h"
#include "link/backend_mm.h"
#include "mm-tool/changes.h"
#include "mm-tool/command_line.h"
#include "mm-tool/commands.h"
#include "mm-tool/history.h"
#include "mm-tool/monitoring.h"
#include "mm-tool/output.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

namespace {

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
    "  history          the changes the daily check saw, since when\n"
    "  accept           accept one exact difference until a date (--list, --remove)\n"
    "\n"
    "  -h, --help       show this text; COMMAND --help shows the command's options\n"
    "  -v, --version    show the version\n"
    "\n";

// The overview's last paragraph, from the one table of exit status bits.
QString exit_status_text() {
    QStringList parts;
    for (const commands::Bit& bit : commands::STATUS_BITS)
        parts << QStringLiteral("%1 (%2)").arg(bit.value).arg(QLatin1String(bit.meaning));
    const QString text = QStringLiteral("Exit status: a sum of ") +
                         parts.join(QStringLiteral(", ")) +
                         QStringLiteral("; status answers 0, 1, 2 or 3 as monitoring plugins do. "
                                        "See mm-tool(8).");
    // Wrapped at 79 columns, as the rest of the overview.
    QString wrapped;
    qsizetype line = 0;
    for (const QString& word : text.split(u' ')) {
        if (line > 0 && line + 1 + word.size() > 79) {
            wrapped += u'\n';
            line = 0;
        } else if (line > 0) {
            wrapped += u' ';
            ++line;
        }
        wrapped += word;
        line += word.size();
    }
    return wrapped + u'\n';
}

// A plugin's answer when its own command line is wrong.
constexpr int PLUGIN_UNKNOWN = 3;

void print_stdout(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
}

// The metrics, the kept report and the journal entry of a verify, each
// attempted on its own: one that cannot be written stops none of the others
// and leaves the result as the check found it, but is named in those written
// after it and on standard error, and sets the OUTPUT bit of the exit status.
void deliver(const commands::Options& options, commands::Outcome& outcome) {
    const auto attempt = [&](const QString& what, const std::function<void()>& write) {
        try {
            write();
        } catch (const std::exception& e) {
            outcome.status |= commands::OUTPUT;
            outcome.output_failures
                << QStringLiteral("%1 could not be written: %2")
                       .arg(what, commands::bounded(QString::fromUtf8(e.what())));
            std::fprintf(stderr, "mm-tool: %s\n",
                         output::escaped(outcome.output_failures.last()).toUtf8().constData());
        }
    };
    // A kept report carries its story: since when its result and values have
    // been seen, and whether this run changed anything.
    std::optional<QJsonObject> change;
    if (!options.save_report.isEmpty()) {
        const std::optional<QJsonObject> previous = history::previous_report(options.save_report);
        const QJsonObject current = output::json_report(options, outcome);
        change = history::change(previous, current);
        outcome.changed = !change->isEmpty();
        outcome.since = history::since(previous, current, *outcome.changed);
    }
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
    if (change && !change->isEmpty())
        attempt(QStringLiteral("the history"),
                [&] { history::append(history::beside(options.save_report), *change); });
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

    QStringList args = QCoreApplication::arguments();
    commands::Options options;
    options.argv = args;
    // --json=compact is --json on one line, as smartctl's --json=c.
    for (QString& arg : args)
        if (arg == QLatin1String("--json=compact")) {
            arg = QStringLiteral("--json");
            options.compact = true;
        }
    options.json = args.contains(QStringLiteral("--json"));

    const QString first = args.value(1);
    if (first == QLatin1String("-h") || first == QLatin1String("--help") ||
        first == QLatin1String("--help-all")) {
        print_stdout(QString::fromUtf8(OVERVIEW) + exit_status_text());
        return 0;
    }
    if (first == QLatin1String("-v") || first == QLatin1String("--version")) {
        print_stdout(version_line);
        return 0;
    }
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
    const command_line::Command* command = command_line::find(first);
    if (!command)
        return usage_error(QStringLiteral("unknown command '%1'").arg(first));
    options.command = first;
    const bool verify = first == QLatin1String("verify");
    const bool status = first == QLatin1String("status");
    // A plugin's answer is its one line, never a report.
    options.json = options.json && !status;

    QCommandLineParser parser;
    parser.setApplicationDescription(command->description);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    for (const command_line::Option& option : command->options)
        parser.addOption(
            QCommandLineOption(option.names, command_line::help_text(option), option.argument));
    if (!command->positional.isEmpty())
        parser.addPositionalArgument(command->positional, "Files to print, e.g. BF01 EF01.",
                                     command->positional + QStringLiteral("..."));

    args.removeAt(1);
    if (!parser.parse(args))
        return usage_error(parser.errorText());
    // Qt offers --help-all beside --help; this program has no toolkit options
    // to add, so both show the same text.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Qt's first line names the program by the path it was started as.
        const QString text = parser.helpText();
        print_stdout(QStringLiteral("Usage: mm-tool %1 [options]%2\n")
                         .arg(first, command->positional.isEmpty()
                                         ? QString()
                                         : QStringLiteral(" %1...").arg(command->positional)) +
                     text.mid(text.indexOf(u'\n') + 1) +
                     QStringLiteral("\nSee mm-tool(8) for the exit status and the JSON report.\n"));
        return 0;
    }
    if (parser.isSet(version)) {
        print_stdout(version_line);
        return 0;
    }

    for (const command_line::Option& option : command->options) {
        const QString name = option.names.last();
        QStringList values = option.argument.isEmpty()
                                 ? (parser.isSet(name) ? QStringList{"true"} : QStringList{})
                                 : parser.values(name);
        if (values.isEmpty() && !option.default_value.isEmpty())
            values = {option.default_value};
        const QString wrong = option.store(values, options);
        if (!wrong.isEmpty())
            return usage_error(wrong);
    }
    options.file_ids = parser.positionalArguments();
    if (!command->positional.isEmpty() && options.file_ids.isEmpty())
        return usage_error(QStringLiteral("no file id given"));
    if (command->positional.isEmpty() && !options.file_ids.isEmpty())
        return usage_error(
            QStringLiteral("unexpected argument '%1'").arg(options.file_ids.first()));
    // Every id is checked before the module is looked for, so a bad one
    // neither probes the ports nor follows a read of the good ones.
    for (const QString& id : options.file_ids) {
        try {
            backend_mm::file_id(id);
        } catch (const std::exception&) {
            return usage_error(
                QStringLiteral("'%1' is not a file id (four hex digits, such as BF01)").arg(id));
        }
    }

    if (first == QLatin1String("history"))
        return changes::history(options);
    if (first == QLatin1String("accept"))
        return changes::accept(options);
    if (status) {
        const monitoring::Status answer =
            monitoring::status(options.report, options.max_age_h, QDateTime::currentDateTimeUtc());
        print_stdout(answer.line + '\n');
        return answer.code;
    }

    QElapsedTimer clock;
    clock.start();
    commands::Outcome outcome = first == QLatin1String("read")        ? commands::read(options)
                                : first == QLatin1String("inventory") ? commands::inventory(options)
                                                                      : commands::verify(options);
    outcome.duration_s = clock.nsecsElapsed() / 1e9;
    outcome.time = QDateTime::currentDateTimeUtc();
    if (verify)
        deliver(options, outcome);
    if (options.json)
        output::print_json(output::json_report(options, outcome), options.compact);
    else if (!options.journal)
        output::print_text(options, outcome);
    return outcome.status;
}
