#include "ui/gui.h"

#include "common/process.h"
#include "common/text.h"
#include "link/backend_mm.h"
#include "ui/check_run.h"
#include "ui/support_settings.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace gui {

namespace cc = check_configuration;

namespace {

const QString PLACEHOLDER = QStringLiteral("Операция выполняется. Пожалуйста, подождите...");
const QString FONT_FAMILY = QStringLiteral("Roboto");
const QMargins CELL_PADDING(5, 5, 5, 5);
// The status line and the hotline sit close under the table.
const QMargins BOTTOM_ROW_PADDING(5, 0, 5, 5);

QFont font(int point_size, bool bold) {
    QFont f(FONT_FAMILY, point_size);
    f.setBold(bold);
    return f;
}

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font(16, true));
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

QPlainTextEdit* pane(const QString& object_name, const QString& accessible_name, QWidget* parent) {
    auto* p = new QPlainTextEdit(parent);
    p->setObjectName(object_name);
    p->setAccessibleName(accessible_name);
    p->setLineWrapMode(QPlainTextEdit::NoWrap);
    p->setPlainText(PLACEHOLDER);
    p->setReadOnly(true);
    return p;
}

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

// A dark palette with green accents, for every widget of the application.
QPalette dark_green_palette() {
    const QColor window(0x24, 0x24, 0x24);
    const QColor base(0x1d, 0x1e, 0x1e);
    const QColor text(0xdc, 0xe4, 0xee);
    const QColor green(0x2f, 0xa5, 0x72);
    const QColor dark_green(0x10, 0x6a, 0x43);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, text.darker(150));
    p.setColor(QPalette::Button, dark_green);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, green);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, green);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Light, green.lighter(130));
    p.setColor(QPalette::Midlight, green);
    p.setColor(QPalette::Mid, dark_green);
    p.setColor(QPalette::Dark, base.darker(120));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Disabled, QPalette::Text, text.darker(160));
    p.setColor(QPalette::Disabled, QPalette::WindowText, text.darker(160));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, text.darker(160));
    return p;
}

bool runs_as_root() {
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
    _exit(1);
}

} // namespace

void show_error_box(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
    // Qt's Russian catalogue has no entry for the button.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("ОК"));
    box.exec();
}

Window::Window() : root_(new QWidget) {}

Window::~Window() {
    delete root_;
}

void Window::start() {
    settings();
    main_widgets();
    root_->show();
    QCoreApplication::processEvents();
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
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark_green_palette());
    // The theme's green outlines the boxes the operator reads.
    root_->setStyleSheet(QStringLiteral("QPlainTextEdit, QLineEdit { border: 1px solid #2fa572; "
                                        "border-radius: 6px; }"));
}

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
    check_heading_->hide();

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

void Window::show_in_pane(QPlainTextEdit* pane, const QString& text) {
    pane->setReadOnly(false);
    pane->clear();
    pane->moveCursor(QTextCursor::Start);
    pane->insertPlainText(text);
    pane->setReadOnly(true);
    QCoreApplication::processEvents();
}

void Window::display_all_info() {
    if (!get_device_info() || !get_device_components_info() || !get_device_info_s() ||
        !get_device_components_info_s())
        return;

    place(grid_, check_heading_, 5, 0, 2, CELL_PADDING, Qt::AlignLeft | Qt::AlignVCenter);
    check_heading_->show();

    check_run::compare_records(stored_device_, stored_components_);
    create_res_table(cc::get_res_dict());

    status_string->setReadOnly(false);
    status_string->clear();
    status_string->setText(check_run::verdict_text(check_run::all_match(cc::get_res_dict())));
    status_string->setReadOnly(true);
    QCoreApplication::processEvents();
}

bool Window::show_stored_record(const std::function<QString()>& read, QPlainTextEdit* pane,
                                const QString& error, QString& retained) {
    try {
        retained = read();
    } catch (const std::exception&) {
        show_error_box(QStringLiteral("Ошибка"), error);
        exit_button_clicked();
        return false;
    }
    show_in_pane(pane, retained);
    return true;
}

bool Window::show_system_record(const std::function<check_run::SystemRecord()>& collect,
                                QPlainTextEdit* pane, const QString& warning,
                                const QString& error) {
    check_run::SystemRecord r;
    try {
        r = collect();
    } catch (const std::exception&) {
        show_error_box(QStringLiteral("Ошибка"), error);
        exit_button_clicked();
        return false;
    }
    // The warning comes first: meanwhile the pane keeps its placeholder.
    if (r.untrusted)
        show_error_box(QStringLiteral("Предупреждение"), warning);
    show_in_pane(pane, r.record);
    return true;
}

bool Window::get_device_info() {
    return show_stored_record(
        check_run::read_stored_device_record, mm_device_info,
        QStringLiteral("Не удалось прочитать информацию об изделии из Модуля Маркировки"),
        stored_device_);
}

bool Window::get_device_components_info() {
    return show_stored_record(
        check_run::read_stored_components_record, mm_device_components,
        QStringLiteral("Не удалось прочитать информацию о составе изделия из Модуля Маркировки"),
        stored_components_);
}

bool Window::get_device_info_s() {
    return show_system_record(
        check_run::collect_device_record, system_device_info,
        QStringLiteral("Обнаружены пустые/некорректные данные в информации об изделии"),
        QStringLiteral("Не удалось прочитать системную информацию об изделии"));
}

bool Window::get_device_components_info_s() {
    return show_system_record(
        check_run::collect_components_record, system_device_components,
        QStringLiteral("Обнаружены пустые/некорректные данные в информации о составе изделия"),
        QStringLiteral("Не удалось прочитать системную информацию о составе изделия"));
}

void Window::create_res_table(const cc::OrderedDict<bool>& results) {
    auto* table = new QFrame(main_frame_);
    table->setObjectName(QStringLiteral("result_table"));
    auto* table_grid = new QGridLayout(table);
    table_grid->setContentsMargins(0, 0, 0, 0);
    table_grid->setSpacing(0);

    auto add_cell = [&](const QString& text, int row, int column, bool bold) {
        auto* label = new QLabel(text, table);
        label->setFont(font(12, bold));
        label->setAlignment(Qt::AlignCenter);
        // Equal columns whatever the texts: long keys wrap instead of
        // widening their column.
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        place(table_grid, label, row, column, 1, CELL_PADDING);
    };

    add_cell(QStringLiteral("Наименование"), 0, 0, true);
    add_cell(QStringLiteral("Результат"), 1, 0, false);
    for (int i = 0; i < cc::FIELD_KEYS.size(); ++i)
        add_cell(cc::FIELD_KEYS.at(i), 0, i + 1, true);
    for (int i = 0; i < results.keys.size(); ++i)
        add_cell(check_run::result_text(results.value(results.keys.at(i))), 1, i + 1, false);
    for (int column = 0; column <= cc::FIELD_KEYS.size(); ++column)
        table_grid->setColumnStretch(column, 1);

    place(grid_, table, 6, 0, 2, CELL_PADDING);
    QCoreApplication::processEvents();
}

void Window::exit_button_clicked() {
    QCoreApplication::exit(0);
    delete root_;
    root_ = nullptr;
}

bool passes_start_up_checks(Window& window) {
    const auto refuse = [&](const QString& text) {
        window.hide_main_window();
        show_error_box(QStringLiteral("Ошибка"), text);
        return false;
    };
    if (!runs_as_root())
        return refuse(QStringLiteral("Пожалуйста, запустите приложение с правами администратора"));
    if (!backend_mm::define_mm_path())
        return refuse(QStringLiteral(
            "Модуль Маркировки не установлен, обратитесь в службу поддержки Велдорис"));
    return true;
}

int entry_point() {
    qInstallMessageHandler(report_missing_display);
    // The tool takes no command-line arguments, so none reach the toolkit.
    static int argc = 1;
    static char name[] = "mm-check";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);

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
