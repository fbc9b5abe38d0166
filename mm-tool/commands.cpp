/*
 * Carries out read, inventory and verify, and gathers what each finds into one Outcome: exit
 * status bits, an error, values and warnings. Failures end up there as data, so a caller looks at
 * status and error instead of catching them. The two commands that talk to the module first go
 * through locate_module, which sets the backend's hooks and limits and settles the port; inventory
 * needs no module and only collects from the system. The backend's hooks and the collected values
 * in check_configuration are state shared by the whole process, so hooks are set before the first
 * exchange and values reset before an inventory collects.
 */
#include "mm-tool/commands.h"

#include "common/files.h"
#include "link/backend_mm.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace commands {

namespace cc = check_configuration;

namespace {

QString now() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The line goes out as UTF-8 whatever the locale; the time from now() is plain ASCII.
void trace(const QString& line) {
    std::fprintf(stderr, "%s %s\n", qPrintable(now()), line.toUtf8().constData());
}

// The outside tools with mm-tool's time limit, traced when asked.
process::Runner runner(const Options& options) {
    // The options are captured by copy, so the runner stays usable after the caller's options are
    // gone. The limit is kept in seconds and handed on in milliseconds: 30 becomes 30000.
    return [options](const QString& program, const QStringList& arguments) {
        const process::Result r = process::run(program, arguments, options.tool_timeout_s * 1000);
        if (options.verbose) {
            // A shell command is shown as its command line.
            const QString shown = program == QLatin1String("/bin/sh") && arguments.size() == 2
                                      ? arguments.at(1)
                                      : (QStringList{program} + arguments).join(u' ');
            // The exit code says something only after a normal exit, so a failure text comes first
            // and a signal is told apart.
            const QString end = !r.failure.isEmpty() ? r.failure
                                : r.normal_exit ? QStringLiteral("exit status %1").arg(r.exit_code)
                                                : QStringLiteral("ended by a signal");
            trace(QStringLiteral("run: %1: %2, %3 ms").arg(shown, end).arg(r.duration_ms));
        }
        // The result goes back unchanged; tracing never alters what a check sees.
        return r;
    };
}

void trace_exchanges(const Options& options) {
    if (!options.verbose)
        return;
    // The hook captures nothing, so it may stay set until the process ends. Sent bytes are shown
    // in hex, spaced: the bytes 0x02 0x1F read "02 1f".
    backend_mm::exchange_trace = [](const QString& path, const QByteArray& sent,
                                    const QString& reply) {
        trace(QStringLiteral("exchange on %1: sent %2, reply %3")
                  .arg(path, QString::fromLatin1(sent.toHex(' ')),
                       reply.isEmpty() ? QStringLiteral("(nothing)") : reply));
    };
}

report::Error busy_error(const QString& message) {
    return {QStringLiteral("module_busy"), bounded(message)};
}

// Tells whoever waits, once per port: on standard error with --verbose, or
// when a person watches it on a terminal.
void report_waiting(const Options& options) {
    // With neither condition met the hook stays unset by this function, and a wait leaves no line
    // from here in a script's output.
    if (!options.verbose && !isatty(STDERR_FILENO))
        return;
    // The captured `traced` keeps the last port told between calls, hence `mutable`. Only an
    // immediate repeat is silent: waits on A, A, B and A print three lines.
    backend_mm::lock_waiting = [traced = QString(), verbose = options.verbose](
                                   const QString& path, const QString& holder) mutable {
        if (traced == path)
            return;
        traced = path;
        const QString line = QStringLiteral("waiting for the lock on %1%2")
                                 .arg(path, holder.isEmpty() ? QString() : ", held by " + holder);
        if (verbose)
            trace(line);
        else
            std::fprintf(stderr, "mm-tool: %s\n", line.toUtf8().constData());
    };
}

// The file of --known-port holds one line, the port's path; it is the
// service's own, but read as any file is: bounded, and never waited on.
constexpr qint64 MAX_KNOWN_PORT_FILE = 4096;

// An empty result means that no usable port is known, and the search goes on without one. A
// missing file is normal, as on a first run, and gives no warning; a file that is there but
// unusable does.
QString known_port(const Options& options, Outcome& outcome) {
    if (options.known_port.isEmpty() || !QFileInfo::exists(options.known_port))
        return {};
    QString error;
    const std::optional<QByteArray> content =
        files::read_small(options.known_port, MAX_KNOWN_PORT_FILE, error);
    // Only the first line counts: "/dev/ttyS0\nrest" gives "/dev/ttyS0". Splitting empty content
    // still yields one empty element, so first() is valid, and the empty port then fails the test
    // for /dev/.
    const QString port =
        content ? QString::fromUtf8(content->split('\n').first()).trimmed() : QString();
    // Trimming has already taken white space from both ends, so this catches control characters
    // inside the path, such as a tab.
    const bool plain =
        std::none_of(port.begin(), port.end(), [](QChar c) { return c.unicode() < 0x20; });
    if (content && port.startsWith(QLatin1String("/dev/")) && plain)
        return port;
    outcome.warnings << QStringLiteral("the known port in %1 was ignored: %2")
                            .arg(options.known_port,
                                 content ? QStringLiteral("it names no device under /dev") : error);
    return {};
}

// Keeps the port the module answered on for the next run; a failure only
// costs that run a longer search, so it is a warning.
void remember_port(const Options& options, const QString& known, Outcome& outcome) {
    // When the file's content was ignored, `known` is empty and differs from the port found, so
    // the bad file is replaced by a good one. An unchanged port costs no write.
    if (options.known_port.isEmpty() || outcome.port == known)
        return;
    try {
        // The line feed added here is what known_port splits at on the next run.
        files::write_whole(options.known_port, outcome.port.toUtf8() + '\n', 0640, "adm");
    } catch (const std::exception& e) {
        outcome.warnings << QStringLiteral("the port could not be kept: ") +
                                QString::fromUtf8(e.what());
    }
}

// Names the ports in the order known, then preferred, each once: with A known and A, B preferred
// it says "A, B". Without the restriction a list would mislead, as the search was not held to
// these ports.
QString not_found_message(const Options& options, const QString& known) {
    if (!options.only_known_ports)
        return QStringLiteral("no marking module answered on any serial port");
    QStringList looked;
    if (!known.isEmpty())
        looked << known;
    for (const QString& preferred : config::PATH)
        if (!looked.contains(preferred))
            looked << preferred;
    return QStringLiteral("no marking module answered on %1; other terminals were not probed")
        .arg(looked.join(QStringLiteral(", ")));
}

// Lock files in the shared lock folder that were passed over, and why, go
// into the report's messages (and the trace): anyone may leave one there.
// The hook refers to `outcome`, so it lives exactly as long as the command.
class LockNotes {
  public:
    LockNotes(const Options& options, Outcome& outcome) {
        // The report gets the bounded text, the trace the whole one.
        backend_mm::note = [&outcome, verbose = options.verbose](const QString& text) {
            outcome.warnings << bounded(text);
            if (verbose)
                trace(text);
        };
    }
    // A hook left set would write into an Outcome that no longer exists. The commands declare
    // their LockNotes after the Outcome, so it is destroyed first.
    ~LockNotes() { backend_mm::note = nullptr; }
    // A copy's destructor would clear the hook while the first object still relied on it.
    LockNotes(const LockNotes&) = delete;
    LockNotes& operator=(const LockNotes&) = delete;
};

// Uses the given port, or finds the module as the window does (first where
// it was found before, and only there and on the preferred ports when asked).
bool locate_module(const Options& options, Outcome& outcome) {
    // These settings must all be in place before define_mm_path below, which may already wait for
    // a lock and exchange data with a module.
    trace_exchanges(options);
    // Unattended, a check killed half-way must not cost the next ones.
    backend_mm::resync_before_reading = true;
    backend_mm::lock_timeout = options.lock_timeout_s;
    report_waiting(options);
    // A given port is taken without probing, so a wrong one shows only when the module is locked
    // or read. The known-port file is neither read nor changed then.
    if (!options.port.isEmpty()) {
        backend_mm::mm_path = options.port;
        outcome.port = backend_mm::mm_path;
        return true;
    }
    const QString known = known_port(options, outcome);
    try {
        if (backend_mm::define_mm_path({known, !options.only_known_ports})) {
            outcome.port = backend_mm::mm_path;
            remember_port(options, known, outcome);
            return true;
        }
        outcome.error =
            report::Error{QStringLiteral("module_not_found"), not_found_message(options, known)};
    } catch (const backend_mm::PortBusy& e) {
        outcome.error = busy_error(QString::fromUtf8(e.what()));
    }
    // Reached both when nothing answered and when a port was busy; the error has been set by then,
    // and the caller returns the outcome as it is.
    outcome.status |= report::MODULE;
    return false;
}

report::Error module_read_error(const QString& id, const QString& port, const QString& message) {
    return {QStringLiteral("module_read_failed"),
            QStringLiteral("reading %1 from the module on %2 failed: %3")
                .arg(id, port, bounded(message))};
}

report::Error collection_error(const QString& message) {
    return {QStringLiteral("collection_failed"),
            QStringLiteral("collecting the system's values failed: ") + bounded(message)};
}

// Failed tools, their texts cut.
QList<cc::ToolFailure> bounded_failures(QList<cc::ToolFailure> failures) {
    // The list is taken by value, so cutting the texts leaves the caller's list, often the shared
    // cc::tool_failures, whole.
    for (cc::ToolFailure& f : failures)
        f.error = bounded(f.error);
    return failures;
}

// Marks the differences an administrator accepted; a file of acceptances
// that cannot be trusted is refused whole and said so.
void accept_changes(const Options& options, Outcome& outcome) {
    // Needs outcome.report to be set, since its fields are marked in place. Refused acceptances
    // become a notice, while one that did not take effect becomes a warning.
    const acceptance::Loaded loaded = acceptance::load(options.accepted, QDate::currentDate());
    if (!loaded.refused.isEmpty())
        outcome.notices << loaded.refused;
    outcome.acceptances =
        acceptance::apply(loaded.list, outcome.report->fields, QDate::currentDate());
    for (const acceptance::Use& use : outcome.acceptances)
        if (use.state != acceptance::State::used)
            outcome.warnings << use.message;
}

} // namespace

// The note comes on top of the limit: 2500 characters become the first 2000 and "... [cut at 2000
// of 2500 characters]". Cutting such a result again would damage the note and give a wrong length,
// so bound a text once.
QString bounded(const QString& text) {
    if (text.size() <= MAX_ERROR_TEXT)
        return text;
    return text.left(MAX_ERROR_TEXT) +
           QStringLiteral("... [cut at %1 of %2 characters]").arg(MAX_ERROR_TEXT).arg(text.size());
}

QString unreadable_reason(const Outcome& outcome) {
    if (outcome.error)
        return outcome.error->message;
    if (!outcome.tool_failures.isEmpty())
        return outcome.tool_failures.first().command + QStringLiteral(" failed: ") +
               outcome.tool_failures.first().error;
    return QStringLiteral("no reason given");
}

Outcome read(const Options& options) {
    Outcome outcome;
    const LockNotes notes(options, outcome);
    if (!locate_module(options, outcome))
        return outcome;
    // An optional lets the lock be taken inside the try and still be held until the function
    // returns, across all the files.
    std::optional<backend_mm::PortLock> lock;
    try {
        lock.emplace(outcome.port);
    } catch (const backend_mm::PortBusy& e) {
        outcome.status |= report::MODULE;
        outcome.error = busy_error(QString::fromUtf8(e.what()));
        return outcome;
    } catch (const std::exception& e) {
        // Nothing has been read yet, so the failure is put down to the first file asked for;
        // file_ids must not be empty.
        outcome.status |= report::MODULE;
        outcome.error =
            module_read_error(options.file_ids.first(), outcome.port, QString::fromUtf8(e.what()));
        return outcome;
    }
    // Stops at the first failure but keeps what was read: if BF01 succeeds and EF01 fails, the
    // outcome holds BF01's text and an error naming EF01.
    for (const QString& id : options.file_ids) {
        try {
            const backend_mm::File file = backend_mm::read_file(id);
            outcome.files.append({id, file.text, file.size});
        } catch (const std::exception& e) {
            outcome.status |= report::MODULE;
            outcome.error = module_read_error(id, outcome.port, QString::fromUtf8(e.what()));
            break;
        }
    }
    return outcome;
}

Outcome inventory(const Options& options) {
    Outcome outcome;
    const process::Runner run = runner(options);
    // Values and failures of an earlier collection would otherwise be reported as this one's.
    cc::reset();
    try {
        const check_run::SystemRecord device = check_run::collect_device_record(run);
        const check_run::SystemRecord components = check_run::collect_components_record(run);
        // Both records are stored only once both are collected, so a failure leaves neither in the
        // outcome.
        outcome.device_record = device.record;
        outcome.components_record = components.record;
    } catch (const std::exception& e) {
        outcome.status |= report::TOOL;
        outcome.error = collection_error(QString::fromUtf8(e.what()));
        outcome.tool_failures = bounded_failures(cc::tool_failures);
        return outcome;
    }
    outcome.tool_failures = bounded_failures(cc::tool_failures);
    for (const QString& key : cc::FIELD_KEYS) {
        const QString value = cc::sys_dict.value(key);
        const bool failed = cc::tool_failed.contains(key);
        const report::InventoryField field{key, failed ? bounded(value) : value,
                                           cc::is_untrusted(value), failed};
        // A failed tool outranks an untrusted value within one field, but bits add up over the
        // fields: one of each kind gives TOOL and UNTRUSTED together.
        outcome.status |= field.tool_failed ? report::TOOL
                          : field.untrusted ? report::UNTRUSTED
                                            : 0;
        outcome.inventory.append(field);
        if (!failed)
            outcome.placeholders << cc::placeholders(key, value);
    }
    return outcome;
}

// Takes no PortLock itself, unlike read: locking is a step of check_run::run, whose failure
// arrives through the listener. The listener's functions refer to locals here and must not be
// called after this function returns.
Outcome verify(const Options& options) {
    Outcome outcome;
    const LockNotes notes(options, outcome);
    if (!locate_module(options, outcome))
        return outcome;
    check_run::Listener listener;
    listener.failed = [&](check_run::Step step, const QString& message) {
        if (step == check_run::Step::lock_module) {
            outcome.status |= report::MODULE;
            outcome.error = busy_error(message);
        } else if (step == check_run::Step::stored_device ||
                   step == check_run::Step::stored_components) {
            outcome.status |= report::MODULE;
            outcome.error = module_read_error(
                step == check_run::Step::stored_device ? "BF01" : "EF01", outcome.port, message);
        } else {
            // Any step other than locking or reading the stored records counts as a failure to
            // collect the system's values.
            outcome.status |= report::TOOL;
            outcome.error = collection_error(message);
        }
    };
    listener.finished = [&](const check_run::Report& report) {
        outcome.report = report;
        outcome.tool_failures = bounded_failures(report.tool_failures);
        // Must come before the loop, where field_status tells accepted differences from open ones,
        // and before failed fields' texts are cut.
        accept_changes(options, outcome);
        for (cc::FieldResult& field : outcome.report->fields) {
            if (field.tool_failed)
                field.system = bounded(field.system);
            else
                outcome.placeholders << cc::placeholders(field.key, field.system);
            switch (report::field_status(field)) {
            case report::FieldStatus::match:
                break;
            case report::FieldStatus::accepted:
                // Provisional until the run is over: ACCEPTED with MISMATCH ends as MISMATCH
                // alone, while ACCEPTED by itself stays.
                outcome.status |= report::ACCEPTED;
                break;
            case report::FieldStatus::tool_failed:
                outcome.status |= report::TOOL;
                break;
            case report::FieldStatus::untrusted:
                outcome.status |= report::UNTRUSTED;
                break;
            case report::FieldStatus::mismatch:
            case report::FieldStatus::not_stored:
                // A field the module holds no value for counts as a difference, not as a failure
                // to read.
                outcome.status |= report::MISMATCH;
                break;
            }
        }
    };
    // A check that ended early reports the tools that failed before it did.
    if (!check_run::run(listener, runner(options)))
        outcome.tool_failures = bounded_failures(cc::tool_failures);
    // Accepted differences quiet a check only when nothing else is wrong.
    if (outcome.status != report::ACCEPTED)
        outcome.status &= ~report::ACCEPTED;
    return outcome;
}

} // namespace commands
