/*
 * Shows one check run in a window: stored records on the left, system records on the right, then a
 * table of results. start builds the widgets, shows them and queues display_all_info, which hands
 * callbacks to check_run::run; these fill the panes, place the table and report failures. The work
 * runs on the GUI thread, so the code calls processEvents after each change to have it drawn.
 * Every widget hangs below root_, which Window owns, and deleting root_ removes them all.
 */
#include "ui/window.h"

#include "common/text.h"
#include "link/backend_mm.h"
#include "ui/support_settings.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace gui {

namespace cc = check_configuration;

namespace {

// Stands in each pane until its record arrives.
const QString PLACEHOLDER = QStringLiteral("Операция выполняется. Пожалуйста, подождите...");
const QMargins CELL_PADDING(5, 5, 5, 5);
// The status line and the hotline sit close under the table.
const QMargins BOTTOM_ROW_PADDING(5, 0, 5, 5);

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(theme::font(16, true));
    return label;
}

// Puts a widget into a grid cell with padding around it, as a cell layout of
// its own, since a grid has no per-cell padding.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int column_span,
           const QMargins& padding, Qt::Alignment alignment = {}) {
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(padding);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, alignment);
    grid->addLayout(cell, row, column, 1, column_span);
}

// The object name serves lookups in code, the accessible name is what screen readers announce.
// Without wrapping, each line of a record stays one line and long ones scroll.
QPlainTextEdit* pane(const QString& object_name, const QString& accessible_name, QWidget* parent) {
    auto* p = new QPlainTextEdit(parent);
    p->setObjectName(object_name);
    p->setAccessibleName(accessible_name);
    p->setLineWrapMode(QPlainTextEdit::NoWrap);
    p->setPlainText(PLACEHOLDER);
    p->setReadOnly(true);
    return p;
}

// The text doubles as the accessible name, which does not follow later changes of the text.
QLineEdit* one_line_field(const QString& object_name, const QString& text, QWidget* parent) {
    auto* f = new QLineEdit(parent);
    f->setObjectName(object_name);
    f->setAccessibleName(text);
    f->setFixedHeight(25);
    f->setAlignment(Qt::AlignCenter);
    f->setText(text);
    f->setReadOnly(true);
    return f;
}

// What a list field's result cell tells about its items, e.g.
// "Нет: A1; лишние: B2"; empty when nothing is missing or unexpected.
QString items_note(const cc::FieldResult& field) {
    QStringList parts;
    if (!field.missing.isEmpty())
        parts << QStringLiteral("нет: ") + field.missing.join(QStringLiteral(", "));
    if (!field.unexpected.isEmpty())
        parts << QStringLiteral("лишние: ") + field.unexpected.join(QStringLiteral(", "));
    // The parts start in lower case, and only the first letter of the joined note is raised, so a
    // note with unexpected items alone begins with "Лишние".
    QString note = parts.join(QStringLiteral("; "));
    if (!note.isEmpty())
        note[0] = note[0].toUpper();
    return note;
}

} // namespace

void show_error_box(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
    // Qt's Russian catalogue has no entry for the button.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("ОК"));
    // Blocks until the operator closes the box; callers rely on this to go on or quit only
    // afterwards.
    box.exec();
}

// root_ has no parent, so it is a top-level window and is deleted by hand. It exists before start,
// which lets hide_main_window work during the start-up checks.
Window::Window() : root_(new QWidget) {}

Window::~Window() {
    // root_ is null after exit_button_clicked, and deleting null does nothing.
    delete root_;
}

// settings and main_widgets must come before the check, whose callbacks use the widgets they
// create. The call returns when the event loop ends.
void Window::start() {
    settings();
    main_widgets();
    root_->show();
    QCoreApplication::processEvents();
    // Queued so that the check runs inside the event loop: QCoreApplication::exit, called after a
    // failed step, has no effect on a loop that has not started.
    QTimer::singleShot(0, [this] { display_all_info(); });
    QApplication::exec();
}

void Window::hide_main_window() {
    root_->hide();
}

void Window::settings() {
    root_->resize(1700, 1000);
    root_->setMinimumSize(600, 400);
    root_->setWindowTitle(
        QStringLiteral("Информация из Модуля Маркировки и проверка комплектации изделия"));
    theme::apply(root_);
}

// Builds the fixed part of the grid. Rows 0 and 1 hold headings, 2 the device panes, 3 a heading,
// 4 the component panes, 7 the status line and 8 the hotline. Rows 5 and 6 stay empty, and so take
// no height, until the comparison fills them.
void Window::main_widgets() {
    main_frame_ = new QFrame(root_);
    main_frame_->setObjectName(QStringLiteral("main_frame"));
    auto* outer = new QVBoxLayout(root_);
    outer->setContentsMargins(10, 10, 10, 10);
    // The window may be made smaller than its contents (down to its smallest
    // size); the contents are then cut, not the window held wide.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    outer->addWidget(main_frame_);

    grid_ = new QGridLayout(main_frame_);
    grid_->setObjectName(QStringLiteral("main_grid"));
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(0);
    // Equal stretch halves the width between stored and system data. Rows 2 and 4 alone have a row
    // stretch, so they share the spare height.
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
    grid_->setRowStretch(2, 3);
    grid_->setRowStretch(4, 3);

    const Qt::Alignment bottom_centre = Qt::AlignBottom | Qt::AlignHCenter;
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
    place(grid_, heading(QStringLiteral("Информация из Модуля Маркировки"), main_frame_), 0, 0, 1,
          CELL_PADDING, bottom_centre);
    place(grid_, heading(QStringLiteral("Системная информация"), main_frame_), 0, 1, 1,
          CELL_PADDING, bottom_centre);
    place(grid_, heading(QStringLiteral("Информация об изделии"), main_frame_), 1, 0, 2,
          CELL_PADDING, left);

    mm_device_info =
        pane(QStringLiteral("mm_device_info"),
             QStringLiteral("Информация об изделии из Модуля Маркировки"), main_frame_);
    system_device_info = pane(QStringLiteral("system_device_info"),
                              QStringLiteral("Системная информация об изделии"), main_frame_);
    place(grid_, mm_device_info, 2, 0, 1, CELL_PADDING);
    place(grid_, system_device_info, 2, 1, 1, CELL_PADDING);

    place(grid_, heading(QStringLiteral("Информация о составе изделия"), main_frame_), 3, 0, 2,
          CELL_PADDING, left);

    mm_device_components =
        pane(QStringLiteral("mm_device_components"),
             QStringLiteral("Информация о составе изделия из Модуля Маркировки"), main_frame_);
    system_device_components =
        pane(QStringLiteral("system_device_components"),
             QStringLiteral("Системная информация о составе изделия"), main_frame_);
    place(grid_, mm_device_components, 4, 0, 1, CELL_PADDING);
    place(grid_, system_device_components, 4, 1, 1, CELL_PADDING);

    // Placed only when the check run reaches the comparison.
    check_heading_ = heading(QStringLiteral("Проверка комплектации изделия"), main_frame_);
    // A child outside any layout would otherwise appear with its parent, in the top left corner of
    // the frame.
    check_heading_->hide();

    // The text can already say that the module was found, as start is reached only after the
    // start-up checks have passed.
    status_string = one_line_field(QStringLiteral("status_string"),
                                   QStringLiteral("Модуль маркировки обнаружен."), main_frame_);
    place(grid_, status_string, 7, 0, 2, BOTTOM_ROW_PADDING);
    hotline_ = one_line_field(QStringLiteral("hotline"),
                              QStringLiteral("Позвонить или написать на Горячую линию: Тел. ") +
                                  support_settings::PHONE + QStringLiteral(", эл. почта ") +
                                  support_settings::EMAIL,
                              main_frame_);
    place(grid_, hotline_, 8, 0, 2, BOTTOM_ROW_PADDING);
}

// Replaces the whole text, placeholder included, and has it drawn at once, before the next step of
// the run blocks the event loop.
void Window::show_in_pane(QPlainTextEdit* pane, const QString& text) {
    pane->setReadOnly(false);
    pane->clear();
    pane->moveCursor(QTextCursor::Start);
    pane->insertPlainText(text);
    pane->setReadOnly(true);
    QCoreApplication::processEvents();
}

void Window::display_all_info() {
    // The operator waits for another check (the daily one, a fleet run) as
    // long as it takes, and is told so.
    backend_mm::lock_waiting = [this](const QString&, const QString&) {
        static const QString waiting = QStringLiteral(
            "Модуль маркировки обнаружен. Модуль занят другой проверкой, ожидание...");
        // The callback may come many times during one wait; the text is set only the first time,
        // while events are processed on each call to keep the window responsive.
        if (status_string->text() != waiting) {
            status_string->setReadOnly(false);
            status_string->setText(waiting);
            status_string->setReadOnly(true);
        }
        QCoreApplication::processEvents();
    };
    // The callbacks tie each stage of the run to its display. The text passed to `failed` is
    // dropped: the operator sees the fixed wording of show_failure instead.
    check_run::run({
        .stored_record = [this](check_run::Step step,
                                const QString& record) { show_stored_record(step, record); },
        .system_record = [this](check_run::Step step,
                                const check_run::SystemRecord& r) { show_system_record(step, r); },
        .failed = [this](check_run::Step step, const QString&) { show_failure(step); },
        .comparing = [this] { place_check_heading(); },
        .finished = [this](const check_run::Report& report) { show_results(report); },
    });
    // The callback captures this window, so it must not stay registered after the run.
    backend_mm::lock_waiting = nullptr;
}

// Locking the module has no pane and gives null. show_in_pane uses the pointer unchecked, so only
// the four record steps may be passed on to it.
QPlainTextEdit* Window::pane_of(check_run::Step step) const {
    switch (step) {
    case check_run::Step::lock_module:
        break;
    case check_run::Step::stored_device:
        return mm_device_info;
    case check_run::Step::stored_components:
        return mm_device_components;
    case check_run::Step::system_device:
        return system_device_info;
    case check_run::Step::system_components:
        return system_device_components;
    }
    return nullptr;
}

void Window::show_stored_record(check_run::Step step, const QString& record) {
    show_in_pane(pane_of(step), record);
}

void Window::show_system_record(check_run::Step step, const check_run::SystemRecord& record) {
    // The warning comes first: meanwhile the pane keeps its placeholder.
    if (record.untrusted)
        show_error_box(
            QStringLiteral("Предупреждение"),
            step == check_run::Step::system_device
                ? QStringLiteral("Обнаружены пустые/некорректные данные в информации об изделии")
                : QStringLiteral(
                      "Обнаружены пустые/некорректные данные в информации о составе изделия"));
    // A trusted record is shown exactly as collected, with its outer spaces.
    show_in_pane(pane_of(step), record.untrusted ? text::trim(record.record) : record.record);
}

// Tells the operator which step failed, then ends the application once the box is closed. A failed
// lock has the same text as a failed read of the stored device record.
void Window::show_failure(check_run::Step step) {
    static const QHash<check_run::Step, QString> texts = {
        {check_run::Step::lock_module,
         QStringLiteral("Не удалось прочитать информацию об изделии из Модуля Маркировки")},
        {check_run::Step::stored_device,
         QStringLiteral("Не удалось прочитать информацию об изделии из Модуля Маркировки")},
        {check_run::Step::stored_components,
         QStringLiteral("Не удалось прочитать информацию о составе изделия из Модуля Маркировки")},
        {check_run::Step::system_device,
         QStringLiteral("Не удалось прочитать системную информацию об изделии")},
        {check_run::Step::system_components,
         QStringLiteral("Не удалось прочитать системную информацию о составе изделия")},
    };
    show_error_box(QStringLiteral("Ошибка"), texts.value(step));
    exit_button_clicked();
}

void Window::place_check_heading() {
    // Row 5 was kept free for this heading. It was hidden explicitly, so being added to the layout
    // does not show it; that takes the call below.
    place(grid_, check_heading_, 5, 0, 2, CELL_PADDING, Qt::AlignLeft | Qt::AlignVCenter);
    check_heading_->show();
}

void Window::show_results(const check_run::Report& report) {
    // The table comes first, since the loop below looks up its cells by object name.
    create_res_table(cc::get_res_dict());
    // The result cells of list fields name the items behind a mismatch.
    for (int i = 0; i < report.fields.size(); ++i) {
        // Fields and cells are paired by index: field 0 belongs to the cell "result_0". The report
        // must therefore list its fields in the order of the result keys and have no more of them
        // than there are cells. An empty note means no tooltip.
        const QString note = items_note(report.fields.at(i));
        auto* cell = result_table_->findChild<QLabel*>(QStringLiteral("result_%1").arg(i));
        cell->setToolTip(note);
        cell->setAccessibleDescription(note);
    }

    status_string->setReadOnly(false);
    status_string->clear();
    status_string->setText(report.verdict_text);
    status_string->setReadOnly(true);
    QCoreApplication::processEvents();
}

// Lays the results out as two rows: field names on top, results below. The names come from
// FIELD_KEYS and the results from the keys of `results`, so both must be in the same order for a
// result to stand under its own name.
void Window::create_res_table(const cc::OrderedDict<bool>& results) {
    result_table_ = new QFrame(main_frame_);
    result_table_->setObjectName(QStringLiteral("result_table"));
    auto* table_grid = new QGridLayout(result_table_);
    table_grid->setContentsMargins(0, 0, 0, 0);
    table_grid->setSpacing(0);

    auto add_cell = [&](const QString& text, int row, int column, bool bold) {
        auto* label = new QLabel(text, result_table_);
        label->setFont(theme::font(12, bold));
        label->setAlignment(Qt::AlignCenter);
        // Equal columns whatever the texts: long keys wrap instead of
        // widening their column.
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        place(table_grid, label, row, column, 1, CELL_PADDING);
        return label;
    };

    add_cell(QStringLiteral("Наименование"), 0, 0, true);
    add_cell(QStringLiteral("Результат"), 1, 0, false);
    for (int i = 0; i < cc::FIELD_KEYS.size(); ++i)
        add_cell(cc::FIELD_KEYS.at(i), 0, i + 1, true);
    // Column 0 holds the row titles, so result i goes to column i + 1. Its object name keeps the
    // plain index, which show_results uses to find it.
    for (int i = 0; i < results.keys.size(); ++i) {
        const bool match = results.value(results.keys.at(i));
        QLabel* cell = add_cell(check_run::result_text(match), 1, i + 1, false);
        cell->setObjectName(QStringLiteral("result_%1").arg(i));
        // A palette of the cell's own overrides the application's text colour for this label
        // alone.
        QPalette palette = cell->palette();
        palette.setColor(QPalette::WindowText, match ? theme::GREEN : theme::RED);
        cell->setPalette(palette);
    }
    // Runs up to and including the size, because the title column comes on top of the keys: 5 keys
    // make 6 columns.
    for (int column = 0; column <= cc::FIELD_KEYS.size(); ++column)
        table_grid->setColumnStretch(column, 1);

    place(grid_, result_table_, 6, 0, 2, CELL_PADDING);
    QCoreApplication::processEvents();
}

// exit only asks the event loop to end; it stops after control has returned to it. Panes, fields
// and the result table are deleted together with root_, so none of them may be used after this
// call. Setting root_ to null keeps the destructor from deleting it again.
void Window::exit_button_clicked() {
    QCoreApplication::exit(0);
    delete root_;
    root_ = nullptr;
}

} // namespace gui
