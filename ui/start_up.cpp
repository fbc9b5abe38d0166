/*
 * Brings the application up: Qt first, then the Russian translation, the window and the start-up
 * checks, and the event loop only if these pass. A refusal is shown in a box and still ends with
 * status 0; a fatal Qt message while the application object is created ends with 1.
 */
#include "ui/start_up.h"

#include "common/process.h"
#include "common/text.h"
#include "link/backend_mm.h"
#include "ui/window.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <unistd.h>

namespace gui {

namespace {

bool runs_as_root() {
    // A whoami that could not be started counts as not being root. Trimming drops the line feed
    // after the name.
    const process::Result r = process::run(QStringLiteral("whoami"), {});
    return r.started && text::trim(QString::fromUtf8(r.out)) == QStringLiteral("root");
}

// Without a display Qt aborts with several lines; the tool ends with one line
// and a plain failure status instead.
void report_missing_display(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg)
        return;
    std::fprintf(stderr, "mm-check: the window cannot be created: %s\n",
                 qPrintable(message.section(QLatin1Char('\n'), 0, 0)));
    // Leaves at once, without destructors or exit handlers, before Qt can abort.
    _exit(1);
}

} // namespace

bool passes_start_up_checks(Window& window) {
    const auto refuse = [&](const QString& text) {
        window.hide_main_window();
        show_error_box(QStringLiteral("Ошибка"), text);
        return false;
    };
    // The order matters: the module is looked for only once the process is known to run as root.
    if (!runs_as_root())
        return refuse(QStringLiteral("Пожалуйста, запустите приложение с правами администратора"));
    if (!backend_mm::define_mm_path())
        return refuse(QStringLiteral(
            "Модуль Маркировки не установлен, обратитесь в службу поддержки Велдорис"));
    return true;
}

int entry_point() {
    // Installed only while QApplication is constructed; later messages go to Qt's default handler
    // again.
    qInstallMessageHandler(report_missing_display);
    // The tool takes no command-line arguments, so none reach the toolkit.
    static int argc = 1;
    // QApplication keeps referring to argc and argv, so they must outlive it.
    static char name[] = "mm-check";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);

    // Declared between app and window, so it is destroyed after the widgets that use it and before
    // the application.
    QTranslator qt_russian;
    if (qt_russian.load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qt_russian);

    Window window;
    if (passes_start_up_checks(window))
        window.start();
    return 0;
}

} // namespace gui
