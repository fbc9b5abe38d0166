#include "mm-tool/output.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace output {

namespace cc = check_configuration;

namespace {

void write_out(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

// What a message echoes (an argument, a module's reply) cannot reach the
// terminal as control characters.
void write_err(const QString& text) {
    const QByteArray bytes = ("mm-tool: " + escaped(text) + '\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

QJsonValue text_or_null(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QJsonValue machine_id() {
    QFile file(QStringLiteral("/etc/machine-id"));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonValue::Null;
    const QString id = QString::fromLatin1(file.readAll()).trimmed();
    return id.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(id);
}

QJsonArray files_json(const QList<commands::FileRead>& files) {
    QJsonArray array;
    for (const commands::FileRead& f : files)
        array.append(QJsonObject{{"id", f.id}, {"text", f.text}, {"size", f.text.toUtf8().size()}});
    return array;
}

QJsonArray inventory_json(const QList<commands::InventoryField>& fields) {
    QJsonArray array;
    for (const commands::InventoryField& f : fields)
        array.append(QJsonObject{{"key", f.key},
                                 {"value", f.value},
                                 {"untrusted", f.untrusted},
                                 {"tool_failed", f.tool_failed}});
    return array;
}

QJsonArray fields_json(const QList<cc::FieldResult>& fields) {
    QJsonArray array;
    for (const cc::FieldResult& f : fields) {
        QJsonObject field{{"key", f.key},
                          {"stored", text_or_null(f.stored)},
                          {"stored_normalised", text_or_null(f.stored_normalised)},
                          {"system", f.system},
                          {"status", commands::field_status_name(commands::field_status(f))}};
        if (cc::is_list_field(f.key)) {
            field.insert("missing", QJsonArray::fromStringList(f.missing));
            field.insert("unexpected", QJsonArray::fromStringList(f.unexpected));
        }
        array.append(field);
    }
    return array;
}

// Each line escaped, the line feeds kept: a record still reads as lines.
QString escaped_lines(const QString& text) {
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        line = escaped(line);
    return lines.join(u'\n');
}

// Bytes as the module holds them into a pipe or a file; on a terminal,
// control characters escaped, so a record cannot drive the terminal. A
// header before each file only when there are several, as head(1) does.
// Errors first, then each failed tool with its command and its own words,
// then the values that cannot be trusted: smartctl's "messages".
// A record made from a placeholder names no particular part: said, never
// counted against the check.
QString placeholder_warning(const cc::Placeholder& p) {
    return QStringLiteral("%1: \"%2\" is a placeholder that vendors ship, not this computer's own "
                          "value")
        .arg(p.key, escaped(p.value));
}

QJsonArray messages_json(const commands::Outcome& outcome) {
    QJsonArray messages;
    const auto add = [&](const char* severity, const QString& text) {
        messages.append(QJsonObject{{"severity", severity}, {"string", text}});
    };
    if (outcome.error)
        add("error", outcome.error->message);
    for (const cc::ToolFailure& f : outcome.tool_failures)
        add("error", f.command + QStringLiteral(" failed: ") + f.error);
    for (const QString& failure : outcome.output_failures)
        add("error", failure);
    for (const QString& warning : outcome.warnings)
        add("warning", warning);
    for (const cc::Placeholder& p : outcome.placeholders)
        add("warning", placeholder_warning(p));
    for (const acceptance::Use& use : outcome.acceptances)
        if (use.state == acceptance::State::used)
            add("information", use.message);
    QStringList untrusted;
    for (const commands::InventoryField& f : outcome.inventory)
        if (f.untrusted && !f.tool_failed)
            untrusted << f.key;
    if (outcome.report)
        for (const cc::FieldResult& f : outcome.report->fields)
            if (commands::field_status(f) == commands::FieldStatus::untrusted)
                untrusted << f.key;
    for (const QString& key : untrusted)
        add("warning", key + QStringLiteral(": the system value is empty or unknown and cannot "
                                            "be trusted"));
    return messages;
}

void print_read(const commands::Options& options, const commands::Outcome& outcome) {
    const bool terminal = isatty(STDOUT_FILENO);
    for (const commands::FileRead& f : outcome.files) {
        if (options.file_ids.size() > 1)
            write_out(QStringLiteral("== %1 (%2 bytes)\n").arg(escaped(f.id)).arg(f.size));
        write_out((terminal ? escaped_lines(f.text) : f.text) + '\n');
    }
}

void print_inventory(const commands::Outcome& outcome) {
    if (!outcome.device_record)
        return;
    write_out(*outcome.device_record + QStringLiteral("\n\n") + *outcome.components_record + '\n');
    for (const commands::InventoryField& f : outcome.inventory) {
        if (f.tool_failed)
            write_err(QStringLiteral("%1: a system tool failed%2")
                          .arg(f.key, f.value.isEmpty() ? QString() : ": " + escaped(f.value)));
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
    const bool done = commands::result_of(outcome.status) != commands::Result::unreadable;
    if (!outcome.report) {
        write_out(QStringLiteral("Проверка комплектации не выполнена: ") +
                  escaped(commands::unreadable_reason(outcome)) + '\n');
        return;
    }
    write_out(QStringLiteral("FIELD\tSTORED\tSYSTEM\tRESULT\n"));
    for (const cc::FieldResult& f : outcome.report->fields) {
        write_out(escaped(f.key) + '\t' +
                  (f.stored ? escaped(*f.stored) : QStringLiteral("(not stored)")) + '\t' +
                  escaped(f.system) + '\t' +
                  commands::field_status_name(commands::field_status(f)) + '\n');
        if (!f.missing.isEmpty())
            write_out(QStringLiteral("\tmissing: ") + escaped(f.missing.join(", ")) + '\n');
        if (!f.unexpected.isEmpty())
            write_out(QStringLiteral("\tunexpected: ") + escaped(f.unexpected.join(", ")) + '\n');
    }
    for (const acceptance::Use& use : outcome.acceptances)
        write_out(QStringLiteral("accepted change: ") + escaped(use.message) + '\n');
    write_out(done ? outcome.report->verdict_text + '\n'
                   : QStringLiteral("Модуль маркировки обнаружен. Проверка комплектации не "
                                    "выполнена: ") +
                         escaped(commands::unreadable_reason(outcome)) + '\n');
}

} // namespace

QString escaped(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case 0x1b:
            out += QStringLiteral("\\e");
            break;
        case 0:
            out += QStringLiteral("\\0");
            break;
        default:
            if (u < 0x20 || (u >= 0x7f && u < 0xa0))
                out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QJsonObject json_report(const commands::Options& options, const commands::Outcome& outcome) {
    QJsonObject report{
        {"format_version", FORMAT_VERSION},
        {"tool", QJsonObject{{"name", "mm-tool"}, {"version", MM_VERSION}}},
        {"command",
         options.command.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(options.command)},
        {"argv", QJsonArray::fromStringList(options.argv)},
        {"time", (outcome.time.isValid() ? outcome.time : QDateTime::currentDateTimeUtc())
                     .toString(Qt::ISODate)},
        {"machine_id", machine_id()},
        {"port", outcome.port.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(outcome.port)},
        {"exit_status", outcome.status},
        {"error", outcome.error ? QJsonValue(QJsonObject{{"code", outcome.error->code},
                                                         {"message", outcome.error->message}})
                                : QJsonValue(QJsonValue::Null)},
        {"messages", messages_json(outcome)},
    };
    if (options.command == QLatin1String("read"))
        report.insert("files", files_json(outcome.files));
    if (options.command == QLatin1String("inventory")) {
        report.insert("fields", inventory_json(outcome.inventory));
        report.insert("device_record", text_or_null(outcome.device_record));
        report.insert("components_record", text_or_null(outcome.components_record));
    }
    if (options.command == QLatin1String("verify")) {
        const auto& r = outcome.report;
        const commands::Result result = commands::result_of(outcome.status);
        // A check that could not be done says neither match nor mismatch.
        const bool done = r && result != commands::Result::unreadable;
        report.insert("result", commands::result_name(result));
        report.insert("since",
                      outcome.since ? QJsonValue(*outcome.since) : QJsonValue(QJsonValue::Null));
        report.insert("changed", outcome.changed ? QJsonValue(*outcome.changed)
                                                 : QJsonValue(QJsonValue::Null));
        report.insert("acceptances", acceptance::uses_json(outcome.acceptances));
        report.insert("fields", r ? fields_json(r->fields) : QJsonArray());
        report.insert("match", done ? QJsonValue(result == commands::Result::match)
                                    : QJsonValue(QJsonValue::Null));
        report.insert("verdict_text",
                      done ? QJsonValue(r->verdict_text) : QJsonValue(QJsonValue::Null));
    }
    return report;
}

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

void print_json(const QJsonObject& report, bool compact_form) {
    write_out(
        QString::fromUtf8(compact_form ? compact(report) + '\n' : QJsonDocument(report).toJson()));
}

QByteArray compact(const QJsonObject& report) {
    return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

void print_usage_error(const commands::Options& options, const QString& message) {
    if (options.json) {
        commands::Outcome outcome;
        outcome.status = commands::USAGE;
        outcome.error = commands::Error{QStringLiteral("usage"), message};
        print_json(json_report(options, outcome), options.compact);
    }
    const QString help = options.command.isEmpty()
                             ? QStringLiteral("mm-tool --help")
                             : QStringLiteral("mm-tool %1 --help").arg(options.command);
    write_err(QStringLiteral("%1 (see '%2')").arg(message, help));
}

} // namespace output
