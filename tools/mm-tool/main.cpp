// mm-tool: the command-line companion of the window, for service engineers
// and scripts. It runs the same steps as the window.
//
//   mm-tool read [--port PATH] FILEID...   print module files
//   mm-tool inventory                      print this computer's records
//   mm-tool verify [--port PATH] [--json]  the whole check without a window

#include "check/check_configuration.h"
#include "link/backend_mm.h"
#include "ui/check_run.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <exception>

namespace cc = check_configuration;

namespace {

// Exit statuses of verify.
constexpr int ALL_MATCH = 0;
constexpr int MISMATCH = 1;
constexpr int UNREADABLE = 2;
// Exit status of inventory when a value is untrusted.
constexpr int UNTRUSTED = 3;

// Byte for byte: a record may hold NUL and any other character.
void print_out(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void print_error(const QString& text) {
    std::fprintf(stderr, "mm-tool: %s\n", text.toUtf8().constData());
}

QString usage() {
    return QStringLiteral("usage: mm-tool read [--port PATH] FILEID...\n"
                          "       mm-tool inventory\n"
                          "       mm-tool verify [--port PATH] [--json]\n");
}

// Uses the given port, or finds the module as the window does.
bool locate_module(const QString& port) {
    if (!port.isEmpty()) {
        backend_mm::mm_path = port;
        return true;
    }
    if (backend_mm::define_mm_path())
        return true;
    print_error(QStringLiteral("no marking module answered on any serial port"));
    return false;
}

int read_files(const QString& port, const QStringList& ids) {
    if (ids.isEmpty()) {
        std::fputs(usage().toUtf8().constData(), stderr);
        return 1;
    }
    if (!locate_module(port))
        return 1;
    for (const QString& id : ids) {
        try {
            print_out(backend_mm::read_any_file(id) + QLatin1Char('\n'));
        } catch (const std::exception& e) {
            print_error(id + QStringLiteral(": ") + QString::fromUtf8(e.what()));
            return 1;
        }
    }
    return 0;
}

int inventory() {
    check_run::SystemRecord device;
    check_run::SystemRecord components;
    try {
        device = check_run::collect_device_record(process::run_unlimited);
        components = check_run::collect_components_record(process::run_unlimited);
    } catch (const std::exception& e) {
        print_error(QStringLiteral("collecting the system's values failed: ") +
                    QString::fromUtf8(e.what()));
        return 1;
    }
    print_out(device.record + QStringLiteral("\n\n") + components.record + QLatin1Char('\n'));
    if (device.untrusted || components.untrusted) {
        print_error(QStringLiteral("warning: some values are empty or unknown and cannot be "
                                   "trusted"));
        return UNTRUSTED;
    }
    return 0;
}

// Line feeds (several processors) kept visible on one row.
QString one_line(const QString& value) {
    return QString(value).replace('\n', QStringLiteral("\\n"));
}

void print_rows(const check_run::Report& report) {
    for (const cc::FieldResult& r : report.fields) {
        print_out(r.key + QLatin1Char('\t') +
                  (r.stored ? one_line(*r.stored_normalised) : QStringLiteral("(not stored)")) +
                  QLatin1Char('\t') + one_line(r.system) +
                  (r.untrusted ? QStringLiteral(" (untrusted)") : QString()) + QLatin1Char('\t') +
                  check_run::result_text(r.match) + QLatin1Char('\n'));
    }
    print_out(report.verdict_text + QLatin1Char('\n'));
}

void print_json(const check_run::Report& report) {
    QJsonArray fields;
    for (const cc::FieldResult& r : report.fields) {
        fields.append(QJsonObject{
            {"key", r.key},
            {"stored", r.stored ? QJsonValue(*r.stored_normalised) : QJsonValue(QJsonValue::Null)},
            {"system", r.system},
            {"system_untrusted", r.untrusted},
            {"match", r.match},
        });
    }
    const QJsonObject result{
        {"fields", fields},
        {"match", report.all_match},
        {"verdict", report.verdict_text},
    };
    print_out(QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Indented)));
}

int verify(const QString& port, bool json) {
    if (!locate_module(port))
        return UNREADABLE;
    int status = UNREADABLE;
    check_run::Listener listener;
    listener.failed = [](check_run::Step step, const QString& message) {
        const bool module =
            step == check_run::Step::stored_device || step == check_run::Step::stored_components;
        print_error((module ? QStringLiteral("reading the module failed: ")
                            : QStringLiteral("collecting the system's values failed: ")) +
                    message);
    };
    listener.finished = [&](const check_run::Report& report) {
        json ? print_json(report) : print_rows(report);
        status = report.all_match ? ALL_MATCH : MISMATCH;
    };
    check_run::run(listener);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    const QString command = args.size() > 1 ? args.at(1) : QString();

    if (command.isEmpty()) {
        std::fputs(usage().toUtf8().constData(), stderr);
        return 1;
    }

    QCommandLineParser parser;
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Serial port of the module."),
                                         QStringLiteral("PATH"));
    const QCommandLineOption json_option(QStringLiteral("json"),
                                         QStringLiteral("Print one JSON object."));
    if (command == QLatin1String("read") || command == QLatin1String("verify"))
        parser.addOption(port_option);
    if (command == QLatin1String("verify"))
        parser.addOption(json_option);
    args.removeAt(1);
    if (!parser.parse(args)) {
        std::fputs((parser.errorText() + '\n' + usage()).toUtf8().constData(), stderr);
        return command == QLatin1String("verify") ? UNREADABLE : 1;
    }

    if (command == QLatin1String("read"))
        return read_files(parser.value(port_option), parser.positionalArguments());
    if (command == QLatin1String("inventory") && parser.positionalArguments().isEmpty())
        return inventory();
    if (command == QLatin1String("verify") && parser.positionalArguments().isEmpty())
        return verify(parser.value(port_option), parser.isSet(json_option));
    std::fputs(usage().toUtf8().constData(), stderr);
    return command == QLatin1String("verify") ? UNREADABLE : 1;
}
