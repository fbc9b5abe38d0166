#pragma once

#include "check/check_configuration.h"
#include "run/check_run.h"

#include <QString>

class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace gui {

// Owns the one top-level window and every widget in it, and shows the check.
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
    void show_stored_record(check_run::Step step, const QString& record);
    void show_system_record(check_run::Step step, const check_run::SystemRecord& record);
    void show_failure(check_run::Step step);
    void place_check_heading();
    void show_results(const check_run::Report& report);
    void create_res_table(const check_configuration::OrderedDict<bool>& results);
    void exit_button_clicked();
    void show_in_pane(QPlainTextEdit* pane, const QString& text);
    QPlainTextEdit* pane_of(check_run::Step step) const;

    QWidget* root_;
    QFrame* main_frame_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QLabel* check_heading_ = nullptr;
    QFrame* result_table_ = nullptr;
    QPlainTextEdit* mm_device_info = nullptr;
    QPlainTextEdit* system_device_info = nullptr;
    QPlainTextEdit* mm_device_components = nullptr;
    QPlainTextEdit* system_device_components = nullptr;
    QLineEdit* status_string = nullptr;
    QLineEdit* hotline_ = nullptr;
};

// A modal box in the error style with a title, a text and a Russian "ОК".
void show_error_box(const QString& title, const QString& text);

} // namespace gui
