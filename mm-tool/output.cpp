/*
 * Turns the outcome of a command into what a user or a script sees: a JSON report, or plain text
 * for read, inventory and verify. present chooses between the two. The JSON path first builds a
 * report::Report with report_of, which also gathers the messages; the text path works straight
 * from the outcome. Output goes to stdout through print, complaints to stderr through write_err,
 * which escapes them. No state is kept between calls and the outcome is only read, so its status
 * and findings must be complete before it gets here.
 */
#include "mm-tool/output.h"

#include "common/text.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace output {

namespace cc = check_configuration;

namespace {

// What a message echoes (an argument, a module's reply) cannot reach the
// terminal as control characters.
void write_err(const QString& text) {
    // The line feed is added after the escaping, so it still ends the line.
    const QByteArray bytes = ("mm-tool: " + text::escaped(text) + '\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

// The id without its trailing line feed; a file that cannot be opened and one that is blank both
// give nullopt, so the report never carries an empty id.
std::optional<QString> machine_id() {
    QFile file(QStringLiteral("/etc/machine-id"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString id = QString::fromLatin1(file.readAll()).trimmed();
    return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
}

// A field of the comparison as the report holds it.
report::Field field_of(const cc::FieldResult& f) {
    // Only a list field gets the two lists: an empty list means that nothing is missing or
    // unexpected, nullopt that the question does not apply to this field.
    const bool list = cc::is_list_field(f.key);
    return {f.key,
            f.stored,
            f.stored_normalised,
            f.system,
            report::field_status(f),
            list ? std::optional<QStringList>(f.missing) : std::nullopt,
            list ? std::optional<QStringList>(f.unexpected) : std::nullopt};
}

// Each line escaped, the line feeds kept: a record still reads as lines.
QString escaped_lines(const QString& text) {
    // Split before escaping and joined after it, so the number of lines stays the same, empty ones
    // included.
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        line = text::escaped(line);
    return lines.join(u'\n');
}

// Errors first, then each failed tool with its command and its own words,
// then the values that cannot be trusted: smartctl's "messages".
// A record made from a placeholder names no particular part: said, never
// counted against the check.
QString placeholder_warning(const cc::Placeholder& p) {
    return QStringLiteral("%1: \"%2\" is a placeholder that vendors ship, not this computer's own "
                          "value")
        .arg(p.key, text::escaped(p.value));
}

// The order of the blocks below is the order of the messages in the report. Only report_of calls
// this; the text output words its complaints itself.
QList<report::Message> messages_of(const commands::Outcome& outcome) {
    QList<report::Message> messages;
    const auto add = [&](const char* severity, const QString& text) {
        messages.append({QString::fromLatin1(severity), text});
    };
    if (outcome.error)
        add("error", outcome.error->message);
    for (const cc::ToolFailure& f : outcome.tool_failures)
        add("error", f.command + QStringLiteral(" failed: ") + f.error);
    for (const QString& failure : outcome.output_failures)
        add("error", failure);
    for (const QString& notice : outcome.notices)
        add("error", notice);
    for (const QString& warning : outcome.warnings)
        add("warning", warning);
    for (const cc::Placeholder& p : outcome.placeholders)
        add("warning", placeholder_warning(p));
    // Only an acceptance in the state used is reported here; one in another state adds no message.
    for (const acceptance::Use& use : outcome.acceptances)
        if (use.state == acceptance::State::used)
            add("information", use.message);
    // Keys come from the inventory and from the comparison, whichever the outcome holds. An
    // inventory field whose tool failed is left out, since its value is absent for another reason
    // than being untrusted.
    QStringList untrusted;
    for (const report::InventoryField& f : outcome.inventory)
        if (f.untrusted && !f.tool_failed)
            untrusted << f.key;
    if (outcome.report)
        for (const cc::FieldResult& f : outcome.report->fields)
            if (report::field_status(f) == report::FieldStatus::untrusted)
                untrusted << f.key;
    for (const QString& key : untrusted)
        add("warning", key + QStringLiteral(": the system value is empty or unknown and cannot "
                                            "be trusted"));
    return messages;
}

// Bytes as the module holds them into a pipe or a file; on a terminal,
// control characters escaped, so a record cannot drive the terminal. A
// header before each file only when there are several, as head(1) does.
void print_read(const commands::Options& options, const commands::Outcome& outcome) {
    const bool terminal = isatty(STDOUT_FILENO);
    for (const report::FileRead& f : outcome.files) {
        // Decided by the number of files asked for, not read: with two asked for and one read,
        // that one still gets its header.
        if (options.file_ids.size() > 1)
            print(QStringLiteral("== %1 (%2 bytes)\n").arg(text::escaped(f.id)).arg(f.size));
        print((terminal ? escaped_lines(f.text) : f.text) + '\n');
    }
}

// Without a device record nothing is printed here, and print_text adds the error. Otherwise the
// records go to stdout and the remarks on fields to stderr, so a redirected stdout holds the
// records alone.
void print_inventory(const commands::Outcome& outcome) {
    if (!outcome.device_record)
        return;
    // Needs components_record to be set whenever device_record is, as only the latter is tested.
    print(*outcome.device_record + QStringLiteral("\n\n") + *outcome.components_record + '\n');
    for (const report::InventoryField& f : outcome.inventory) {
        if (f.tool_failed)
            write_err(
                QStringLiteral("%1: a system tool failed%2")
                    .arg(f.key, f.value.isEmpty() ? QString() : ": " + text::escaped(f.value)));
        else if (f.untrusted)
            write_err(QStringLiteral("%1: the value is empty or unknown and cannot be trusted")
                          .arg(f.key));
    }
    for (const cc::Placeholder& p : outcome.placeholders)
        write_err(placeholder_warning(p));
}

// The last line says what the check found; one that could not be done says
// so and why, never that the hardware differs.
void print_verify(const commands::Outcome& outcome) {
    // Separate from having a report: a comparison can exist while the status still counts as
    // unreadable, and then the table is printed but the last line gives the reason instead of a
    // verdict.
    const bool done = report::result_of(outcome.status) != report::Result::unreadable;
    if (!outcome.report) {
        print(QStringLiteral("Проверка комплектации не выполнена: ") +
              text::escaped(commands::unreadable_reason(outcome)) + '\n');
        return;
    }
    print(QStringLiteral("FIELD\tSTORED\tSYSTEM\tRESULT\n"));
    for (const cc::FieldResult& f : outcome.report->fields) {
        print(text::escaped(f.key) + '\t' +
              (f.stored ? text::escaped(*f.stored) : QStringLiteral("(not stored)")) + '\t' +
              text::escaped(f.system) + '\t' + report::field_status_name(report::field_status(f)) +
              '\n');
        // These lines start with a tab, which leaves the FIELD column empty and ties them to the
        // row above.
        if (!f.missing.isEmpty())
            print(QStringLiteral("\tmissing: ") + text::escaped(f.missing.join(", ")) + '\n');
        if (!f.unexpected.isEmpty())
            print(QStringLiteral("\tunexpected: ") + text::escaped(f.unexpected.join(", ")) + '\n');
    }
    for (const acceptance::Use& use : outcome.acceptances)
        print(QStringLiteral("accepted change: ") + text::escaped(use.message) + '\n');
    print(done ? outcome.report->verdict_text + '\n'
               : QStringLiteral("Модуль маркировки обнаружен. Проверка комплектации не "
                                "выполнена: ") +
                     text::escaped(commands::unreadable_reason(outcome)) + '\n');
}

} // namespace

// Fields are copied even when the result is unreadable, while match and verdict_text are then left
// unset; a reader must look at the result before the fields.
report::Report report_of(const commands::Options& options, const commands::Outcome& outcome) {
    report::Report r;
    r.tool_version = QStringLiteral(MM_VERSION);
    r.command = options.command;
    r.argv = options.argv;
    // An outcome without a valid time is stamped with the present moment in UTC.
    r.time = outcome.time.isValid() ? outcome.time : QDateTime::currentDateTimeUtc();
    r.machine_id = machine_id();
    if (!outcome.port.isEmpty())
        r.port = outcome.port;
    r.exit_status = outcome.status;
    r.error = outcome.error;
    r.messages = messages_of(outcome);
    r.files = outcome.files;
    r.inventory = outcome.inventory;
    r.device_record = outcome.device_record;
    r.components_record = outcome.components_record;
    r.result = report::result_of(outcome.status);
    r.since = outcome.since;
    r.changed = outcome.changed;
    r.acceptances = outcome.acceptances;
    if (outcome.report)
        for (const cc::FieldResult& f : outcome.report->fields)
            r.fields.append(field_of(f));
    // A check that could not be done says neither match nor mismatch.
    if (outcome.report && r.result != report::Result::unreadable) {
        // Any result other than match that gets this far gives false.
        r.match = r.result == report::Result::match;
        r.verdict_text = outcome.report->verdict_text;
    }
    return r;
}

void print(const QString& text) {
    // Written by length, so a zero character inside a file's text does not cut the output short.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

// JSON wins when both options are given; with journal alone nothing is printed, not even the
// error, because that is written by print_text.
void present(const commands::Options& options, const commands::Outcome& outcome) {
    if (options.json)
        print_json(report_of(options, outcome), options.compact);
    else if (!options.journal)
        print_text(options, outcome);
}

// Any command other than read and inventory is shown as a verify.
void print_text(const commands::Options& options, const commands::Outcome& outcome) {
    if (options.command == QLatin1String("read"))
        print_read(options, outcome);
    else if (options.command == QLatin1String("inventory"))
        print_inventory(outcome);
    else
        print_verify(outcome);
    if (outcome.error)
        write_err(outcome.error->message);
}

void print_json(const report::Report& report, bool compact) {
    print_json(report::to_json(report), compact);
}

void print_json(const QJsonObject& object, bool compact) {
    // Qt ends indented JSON with a line feed but not compact JSON, so one is added only there and
    // both forms end in exactly one.
    print(QString::fromUtf8(QJsonDocument(object).toJson(compact ? QJsonDocument::Compact
                                                                 : QJsonDocument::Indented)) +
          (compact ? QStringLiteral("\n") : QString()));
}

void print_usage_error(const commands::Options& options, const QString& message) {
    // A caller that asked for JSON gets a whole report even for a refused command line, with the
    // message in its error; the line on stderr follows in either case.
    if (options.json) {
        commands::Outcome outcome;
        outcome.status = report::USAGE;
        outcome.error = report::Error{QStringLiteral("usage"), message};
        print_json(report_of(options, outcome), options.compact);
    }
    const QString help = options.command.isEmpty()
                             ? QStringLiteral("mm-tool --help")
                             : QStringLiteral("mm-tool %1 --help").arg(options.command);
    // Both values go into one arg call, so a "%2" inside the message, which may echo an argument,
    // is not replaced by the help text.
    write_err(QStringLiteral("%1 (see '%2')").arg(message, help));
}

} // namespace output
