#pragma once

#include "check/check_configuration.h"
#include "ui/check_run.h"

#include <QString>

#include <functional>

class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace gui {

// The start-up sequence: window, privilege check, discovery, then the window's
// event loop. Returns the process exit status.
int entry_point();

class Window;

// The privilege check and the discovery of the module. On a refusal the window
// is hidden, a box says why, and false is returned once it is closed.
bool passes_start_up_checks(Window& window);

// Owns the one top-level window and every widget in it, and runs the check.
class Window {
  public:
    Window();
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Lays the window out, schedules the check run and runs the event loop
    // until the window is closed or the run ends the program.
    void start();
    void hide_main_window();

  private:
    void settings();
    void main_widgets();
    void display_all_info();
    bool get_device_info();
    bool get_device_components_info();
    bool get_device_info_s();
    bool get_device_components_info_s();
    void create_res_table(const check_configuration::OrderedDict<bool>& results);
    void exit_button_clicked();

    // A failed read or collection shows its box and ends the program; these
    // return false then, and the run stops.
    bool show_stored_record(const std::function<QString()>& read, QPlainTextEdit* pane,
                            const QString& error, QString& retained);
    bool show_system_record(const std::function<check_run::SystemRecord()>& collect,
                            QPlainTextEdit* pane, const QString& warning, const QString& error);
    void show_in_pane(QPlainTextEdit* pane, const QString& text);

    QWidget* root_;
    QFrame* main_frame_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QLabel* check_heading_ = nullptr;
    QPlainTextEdit* mm_device_info = nullptr;
    QPlainTextEdit* system_device_info = nullptr;
    QPlainTextEdit* mm_device_components = nullptr;
    QPlainTextEdit* system_device_components = nullptr;
    QLineEdit* status_string = nullptr;
    QLineEdit* hotline_ = nullptr;
    QString stored_device_;
    QString stored_components_;
};

// A modal box in the error style with a title, a text and a Russian "ОК".
void show_error_box(const QString& title, const QString& text);

} // namespace gui
