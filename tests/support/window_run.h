#pragma once

#include "check/check_configuration.h"
#include "link/backend_mm.h"
#include "ui/start_up.h"
#include "ui/window.h"

#include "support/emulator.h"
#include "support/machine.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>

// Runs the window in-process as an operator would: every message box is
// answered, and the window is closed once the verdict is shown.
namespace window_run {

inline const QString TITLE =
    QStringLiteral("Информация из Модуля Маркировки и проверка комплектации изделия");

inline QWidget* main_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == TITLE)
            return w;
    return nullptr;
}

inline QString pane_text(const QString& name) {
    QWidget* w = main_window();
    auto* pane = w ? w->findChild<QPlainTextEdit*>(name) : nullptr;
    return pane ? pane->toPlainText() : QString();
}

// Answers every message box that opens while it lives, noting what each said,
// its button and what the system panes showed meanwhile.
struct BoxAnswerer {
    QStringList boxes; // "title | text"
    QStringList buttons;
    QStringList panes_at_box;
    QTimer timer;

    explicit BoxAnswerer(std::function<void()> otherwise = [] {}) {
        QObject::connect(&timer, &QTimer::timeout, [this, otherwise] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return otherwise();
            boxes << box->windowTitle() + " | " + box->text();
            buttons << box->buttons().value(0)->text();
            panes_at_box << pane_text("system_device_info") + " / " +
                                pane_text("system_device_components");
            box->buttons().value(0)->click();
        });
        timer.start(20);
    }
};

// What the operator saw during one run of the window.
struct Run {
    QStringList boxes;
    QStringList box_buttons;
    QStringList panes_at_box;
    bool ended = false; // the program ended the run (window destroyed)
};

// Starts the window (module and fake tools already in place), answers every
// message box, and closes the window once the verdict is shown.
inline Run run_window(gui::Window& window) {
    BoxAnswerer answerer([] {
        QWidget* w = main_window();
        if (w && w->findChild<QFrame*>("result_table") &&
            w->findChild<QLineEdit*>("status_string")->text() != "Модуль маркировки обнаружен.")
            w->close();
    });
    window.start();
    return {answerer.boxes, answerer.buttons, answerer.panes_at_box, main_window() == nullptr};
}

// Runs the window against a sample computer: its recorded tool output, and
// its module emulated with the given files and emulator arguments, logging to
// `log`. Starts from empty system values and results.
inline Run run_sample(gui::Window& window, const QString& log, const QString& sample,
                      const QMap<QString, QByteArray>& replaced = {},
                      const QStringList& module_files = {"BF01", "EF01"},
                      const QStringList& emulator_arguments = {}) {
    Machine machine(sample, replaced);
    Emulator emulator(log, machine.module_files(module_files) + emulator_arguments);
    backend_mm::mm_path = emulator.path();
    check_configuration::sys_dict = {};
    check_configuration::res_dict = {};
    return run_window(window);
}

} // namespace window_run
