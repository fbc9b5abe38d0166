/*
 * Drives the window inside the test process, against sample computers and an emulated module, and
 * checks its layout, results, message boxes and refusals at start-up. A run goes through
 * run_sample, where a timer answers the boxes and closes the window at the verdict; the test then
 * reads the widgets by object name or grid position. Qt Test calls the slots in the order they are
 * declared, and the order matters: layout() creates the window kept in `finished`, and
 * window_settings() examines it once more and deletes it. The window is looked up by title, so
 * that must happen before later tests start windows of their own.
 */
#include "check/check_configuration.h"
#include "link/backend_mm.h"
#include "ui/start_up.h"
#include "ui/theme.h"
#include "ui/window.h"

#include "support/emulator.h"
#include "support/machine.h"
#include "support/window_run.h"

#include <QApplication>
#include <QFontInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace window_run;

namespace {

const QString PLACEHOLDER = "Операция выполняется. Пожалуйста, подождите...";
const QString MATCH = "Модуль маркировки обнаружен. Комплектация полностью совпадает с исходной";
const QString MISMATCH = "Модуль маркировки обнаружен. Комплектация НЕ совпадает с исходной!";

QGridLayout* grid() {
    return main_window()->findChild<QGridLayout*>("main_grid");
}

// Main grid and result table alike wrap each widget in a small layout of its own, so the widget is
// reached through the cell's layout. An empty cell, or one holding a widget directly, gives null.
QWidget* widget_at(QGridLayout* g, int row, int column) {
    QLayoutItem* cell = g->itemAtPosition(row, column);
    return cell && cell->layout() ? cell->layout()->itemAt(0)->widget() : nullptr;
}

// Reads the table row by row. With nine fields, entries 0 to 9 are the row of names and 10 to 19
// the row of results, each led by its row heading. Without a table the list is empty.
QStringList result_cells() {
    auto* table = main_window()->findChild<QFrame*>("result_table");
    if (!table)
        return {};
    auto* g = qobject_cast<QGridLayout*>(table->layout());
    QStringList cells;
    for (int row = 0; row < g->rowCount(); ++row)
        for (int column = 0; column < g->columnCount(); ++column)
            cells << qobject_cast<QLabel*>(widget_at(g, row, column))->text();
    return cells;
}

// The contents of EF01 that match the thinkpad-e320 sample, with `tail` added straight after the
// board's serial number. An empty tail gives exactly the text the module's components pane should
// show.
QByteArray components(const QByteArray& tail) {
    return "CPU (Version)\nIntel(R) Core(TM) i5-2450M CPU @ 2.50GHz\n\n"
           "Memory (Serial Number, Part Number)\nB52A5D9F,947C2F3B\n"
           "M471B5273CH0-CH9,M471B5273DH0-CH9\n\n"
           "Disk (Serial Number, Model Number)\nTW0HN71H5508549A1220\n"
           "LITEONIT LCT-512L9S-11 2.5 7mm 512GB\n\n"
           "Baseboard (Product Name, Serial Number)\n1298A8G\n1ZJJC21G0N6" +
           tail;
}

} // namespace

// Qt Test calls a _data() function once and its namesake once per row, so layout() runs twelve
// times over one shared window, while check_run() builds a new window for each row.
class TestGui : public QObject {
    Q_OBJECT

    QTemporaryDir logs_;

    // Runs the whole window against a sample computer.
    // A run of the window against a sample computer, with a log of its own.
    Run run_sample(const QString& sample, const QMap<QString, QByteArray>& replaced,
                   const QStringList& module_files, gui::Window& window) {
        // The increment comes first, so the logs are 1.log, 2.log and so on. The namespace must be
        // spelled out because this member hides the function of the same name.
        return window_run::run_sample(window, logs_.filePath(QString::number(++runs_) + ".log"),
                                      sample, replaced, module_files);
    }
    // One TestGui object serves all slots and rows, so the count carries on across them and no log
    // name is used twice.
    int runs_ = 0;

  private slots:
    void start_up_refusals_data();
    void start_up_refusals();
    void layout_data();
    void layout();
    void window_settings();
    void check_run_data();
    void check_run();
    void result_cells_read_at_a_glance();
    void failed_reads_end_the_program_data();
    void failed_reads_end_the_program();
};

// One finished run of the matching sample is shared by the layout checks.
static gui::Window* finished = nullptr;

void TestGui::layout_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("column_span");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("alignment");
    QTest::addColumn<QMargins>("padding");

    // Alignments are kept as plain int for the table's column. The rows with 0 expect no
    // alignment, which lets the widget fill its cell.
    const int bottom_centre = Qt::AlignBottom | Qt::AlignHCenter;
    const int left = Qt::AlignLeft | Qt::AlignVCenter;
    const QMargins cell(5, 5, 5, 5);
    // The arguments are left, top, right, bottom: the status line and the hotline have no padding
    // above them.
    const QMargins bottom(5, 0, 5, 5);
    QTest::newRow("module heading")
        << 0 << 0 << 1 << "Информация из Модуля Маркировки" << bottom_centre << cell;
    QTest::newRow("system heading")
        << 0 << 1 << 1 << "Системная информация" << bottom_centre << cell;
    QTest::newRow("device heading") << 1 << 0 << 2 << "Информация об изделии" << left << cell;
    QTest::newRow("components heading")
        << 3 << 0 << 2 << "Информация о составе изделия" << left << cell;
    QTest::newRow("check heading")
        << 5 << 0 << 2 << "Проверка комплектации изделия" << left << cell;
    // For the four text panes the row's name is also the object name that layout() expects to
    // find.
    QTest::newRow("mm_device_info") << 2 << 0 << 1 << "" << 0 << cell;
    QTest::newRow("system_device_info") << 2 << 1 << 1 << "" << 0 << cell;
    QTest::newRow("mm_device_components") << 4 << 0 << 1 << "" << 0 << cell;
    QTest::newRow("system_device_components") << 4 << 1 << 1 << "" << 0 << cell;
    QTest::newRow("result table") << 6 << 0 << 2 << "" << 0 << cell;
    QTest::newRow("status line") << 7 << 0 << 2 << MATCH << 0 << bottom;
    QTest::newRow("hotline") << 8 << 0 << 2 << "" << 0 << bottom;
}

void TestGui::layout() {
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, column_span);
    QFETCH(QString, text);
    QFETCH(int, alignment);
    QFETCH(QMargins, padding);

    // Only the first row pays for a run; the window is on the heap so that it outlives this call.
    // A matching computer must get through without a message box.
    if (!finished) {
        finished = new gui::Window;
        const Run run = run_sample("thinkpad-e320", {}, {"BF01", "EF01"}, *finished);
        QVERIFY(run.boxes.isEmpty());
    }
    QGridLayout* g = grid();
    // The grid reports spans only by item index. A spanning item is found from each cell it
    // covers, (1, 1) as well as (1, 0) for the device heading, so comparing r and c proves that
    // the requested cell is its top left one.
    const int index = g->indexOf(g->itemAtPosition(row, column));
    int r, c, row_span, span;
    g->getItemPosition(index, &r, &c, &row_span, &span);
    QCOMPARE(r, row);
    QCOMPARE(c, column);
    QCOMPARE(row_span, 1);
    QCOMPARE(span, column_span);

    QLayout* cell = g->itemAt(index)->layout();
    QCOMPARE(cell->contentsMargins(), padding);
    // The alignment belongs to the widget inside the cell's own layout, not to the cell in the
    // grid.
    QCOMPARE(int(cell->itemAt(0)->alignment()), alignment);

    QWidget* w = widget_at(g, row, column);
    // At most one of the three casts below succeeds. The result table is a plain frame and matches
    // none, so for it only position, span, padding and alignment are checked.
    if (auto* label = qobject_cast<QLabel*>(w)) {
        QCOMPARE(label->text(), text);
        QCOMPARE(QFontInfo(label->font()).family(), QString("Roboto"));
        QCOMPARE(label->font().pointSize(), 16);
        QVERIFY(label->font().bold());
    }
    if (auto* field = qobject_cast<QLineEdit*>(w)) {
        // The hotline row leaves its text empty to skip this comparison; window_settings() checks
        // the wording.
        if (!text.isEmpty())
            QCOMPARE(field->text(), text);
        QCOMPARE(field->height(), 25);
        QCOMPARE(field->alignment(), Qt::AlignCenter);
        QVERIFY(field->isReadOnly());
    }
    if (auto* pane = qobject_cast<QPlainTextEdit*>(w)) {
        QCOMPARE(pane->objectName(), QString(QTest::currentDataTag()));
        QVERIFY(pane->isReadOnly());
        QCOMPARE(pane->lineWrapMode(), QPlainTextEdit::NoWrap);
    }
}

void TestGui::window_settings() {
    // Fails cleanly when this slot is run on its own, since only layout() creates the window.
    QVERIFY(finished);
    QWidget* w = main_window();
    QCOMPARE(w->size(), QSize(1700, 1000));
    QCOMPARE(w->minimumSize(), QSize(600, 400));
    QGridLayout* g = grid();
    // Rows 2 and 4 hold the panes and share spare height equally; with a stretch of 0 the other
    // seven rows take none of it.
    for (int row = 0; row < 9; ++row)
        QCOMPARE(g->rowStretch(row), row == 2 || row == 4 ? 3 : 0);
    QCOMPARE(g->columnStretch(0), 1);
    QCOMPARE(g->columnStretch(1), 1);
    QCOMPARE(qobject_cast<QLineEdit*>(widget_at(g, 8, 0))->text(),
             "Позвонить или написать на Горячую линию: Тел. 8-800-000-00-00, эл. почта "
             "support@veldoris.ru");

    // Extra height goes to the two pane rows alike; each row-0 heading stays
    // centred over its own column.
    for (const QSize size : {QSize(1700, 1000), QSize(1200, 1300)}) {
        // The window was closed at the end of its run, so it has to be shown again, and the
        // pending events processed, before the geometry read below is up to date.
        w->resize(size);
        w->show();
        QCoreApplication::processEvents();
        QWidget* top = widget_at(g, 2, 0);
        QWidget* bottom = widget_at(g, 4, 1);
        // One pane from each pane row, taken from opposite columns.
        QCOMPARE(top->height(), bottom->height());
        for (int column = 0; column < 2; ++column) {
            QWidget* heading = widget_at(g, 0, column);
            QWidget* pane = widget_at(g, 2, column);
            // The centres are whole pixels, so widths that differ by one can shift them by a pixel
            // without the heading being off centre.
            QVERIFY(qAbs(heading->geometry().center().x() - pane->geometry().center().x()) <= 1);
        }
    }
    // A request below the minimum size is raised to it by Qt, so the window ends at no less than
    // 600 by 400.
    w->resize(100, 100);
    QCoreApplication::processEvents();
    QVERIFY(w->width() >= 600 && w->height() >= 400);
    w->close();
    // The pointer is cleared as well, so a later check of `finished` cannot take the deleted
    // window for a live one.
    delete finished;
    finished = nullptr;
}

void TestGui::check_run_data() {
    QTest::addColumn<QString>("sample");
    QTest::addColumn<QByteArray>("stored_components");
    QTest::addColumn<QByteArray>("lsblk");
    QTest::addColumn<QString>("shown_components");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<QString>("verdict");

    const QStringList all(9, "Совпадает");
    QStringList disk_swapped = all;
    // Fields 5 and 6 are the disk's serial number and model; a different disk changes both and
    // leaves the other seven matching.
    disk_swapped[5] = disk_swapped[6] = "Не совпадает";
    const QString whole = QString::fromUtf8(components(""));

    // This row and the next two differ only in what follows the board's serial number in EF01. The
    // PCI_Devices and USB_Devices sections, in either order and with a stray blank before them,
    // must neither appear in the pane nor affect the verdict.
    QTest::newRow("no tail") << "thinkpad-e320" << components("") << QByteArray() << whole
                             << QStringList() << all << MATCH;
    QTest::newRow("only PCI_Devices")
        << "thinkpad-e320" << components("\n\nPCI_Devices\n00:02.0 VGA") << QByteArray() << whole
        << QStringList() << all << MATCH;
    QTest::newRow("USB_Devices before PCI_Devices")
        << "thinkpad-e320" << components(" \nUSB_Devices\nhub\nPCI_Devices\nbridge") << QByteArray()
        << whole << QStringList() << all << MATCH;
    // The module still describes the original disk, so its pane shows the usual text; only the
    // system side has changed.
    QTest::newRow("disk swapped") << "thinkpad-e320-swapped-disk" << components("") << QByteArray()
                                  << whole << QStringList() << disk_swapped << MISMATCH;

    // A missing disk fails the same two fields as a swapped one. What sets this row apart is the
    // warning, after which the run still goes on to a verdict.
    QStringList no_disk = disk_swapped;
    QTest::newRow("untrusted: no disk")
        << "thinkpad-e320" << components("")
        << QByteArray(
               R"({"blockdevices": [{"name": "zram0", "type": "disk", "path": "/dev/zram0", "tran": null}]})")
        << whole
        << QStringList{"Предупреждение | Обнаружены пустые/некорректные данные в информации о "
                       "составе изделия"}
        << no_disk << MISMATCH;
}

void TestGui::check_run() {
    QFETCH(QString, sample);
    QFETCH(QByteArray, stored_components);
    QFETCH(QByteArray, lsblk);
    QFETCH(QString, shown_components);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, results);
    QFETCH(QString, verdict);

    // The "module/" key replaces a file served by the emulated module, whereas "lsblk.json"
    // replaces recorded tool output.
    QMap<QString, QByteArray> replaced{{"module/EF01", stored_components}};
    if (!lsblk.isEmpty())
        replaced.insert("lsblk.json", lsblk);
    gui::Window window;
    const Run run = run_sample(sample, replaced, {"BF01", "EF01"}, window);

    QCOMPARE(run.boxes, boxes);
    // Runs without boxes pass through this loop and the next untouched; the comparison above has
    // already fixed how many boxes there were.
    for (const QString& button : run.box_buttons)
        QCOMPARE(button, QString("ОК"));
    // While a warning is open, the pane it concerns still shows the placeholder.
    for (const QString& panes : run.panes_at_box)
        QVERIFY(panes.endsWith(PLACEHOLDER));
    QVERIFY(!run.ended);
    QCOMPARE(pane_text("mm_device_info"), QString("Dev_name\n1298A8G\n\nDev_serial\nLR9NKZ7"));
    QCOMPARE(pane_text("mm_device_components"), shown_components);
    QCOMPARE(pane_text("system_device_info"), QString("Dev_name\n1298A8G\n\nDev_serial\nLR9NKZ7"));
    QVERIFY(pane_text("system_device_components").startsWith("CPU (Version)\nIntel(R) Core(TM)"));

    const QStringList cells = result_cells();
    // FIELD_KEYS sets the order of the columns, and the expected results follow the same order.
    QCOMPARE(cells.mid(0, 10), QStringList{"Наименование"} + check_configuration::FIELD_KEYS);
    QCOMPARE(cells.mid(10), QStringList{"Результат"} + results);
    QCOMPARE(main_window()->findChild<QLineEdit*>("status_string")->text(), verdict);
}

// Each result in its colour; a list field's cell names the items behind a
// mismatch, for the pointer and for assistive technology alike.
void TestGui::result_cells_read_at_a_glance() {
    gui::Window window;
    run_sample("thinkpad-e320-swapped-disk", {}, {"BF01", "EF01"}, window);
    // Nine empty notes, of which the two disk fields get a text. The first part lists what the
    // module has stored but the computer lacks, the second what the computer has beyond that:
    // serial TW0HN71H5508549A1220 is gone and WS10SM2A is there instead.
    QStringList notes(9);
    notes[5] = "Нет: TW0HN71H5508549A1220; лишние: WS10SM2A";
    notes[6] = "Нет: LITEONIT LCT-512L9S-11 2.5 7mm 512GB; лишние: ST2000NM000A-2J2100";
    for (int i = 0; i < 9; ++i) {
        auto* cell = main_window()->findChild<QLabel*>(QStringLiteral("result_%1").arg(i));
        QVERIFY(cell);
        const QColor colour = cell->palette().color(QPalette::WindowText);
        QCOMPARE(colour, cell->text() == "Совпадает" ? theme::GREEN : theme::RED);
        // For the seven matching fields this checks that there is no tooltip, as Qt treats null
        // and empty strings as equal.
        QCOMPARE(cell->toolTip(), notes[i]);
        QCOMPARE(cell->accessibleDescription(), notes[i]);
    }
    QCOMPARE(main_window()->findChild<QLabel*>("result_5")->text(), QString("Не совпадает"));
}

// Each row spoils one of the four reads, either by leaving a file out of the module or by
// replacing a tool's output with something unusable, and expects the message for that read alone.
void TestGui::failed_reads_end_the_program_data() {
    QTest::addColumn<QStringList>("module_files");
    QTest::addColumn<QByteArray>("lsblk");
    QTest::addColumn<QByteArray>("dmidecode");
    QTest::addColumn<QString>("box");

    QTest::newRow("BF01 unreadable")
        << QStringList{"EF01"} << QByteArray() << QByteArray()
        << "Ошибка | Не удалось прочитать информацию об изделии из Модуля Маркировки";
    QTest::newRow("EF01 unreadable")
        << QStringList{"BF01"} << QByteArray() << QByteArray()
        << "Ошибка | Не удалось прочитать информацию о составе изделия из Модуля Маркировки";
    // A product name that is not UTF-8 cannot be read at all.
    QTest::newRow("system device unreadable")
        << QStringList{"BF01", "EF01"} << QByteArray()
        << QByteArray("Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n"
                      "\tProduct Name: \xff\xfe\n\tSerial Number: X\n")
        << "Ошибка | Не удалось прочитать системную информацию об изделии";
    // This is valid JSON, but the device has only a name. That is a failed read which ends the
    // program, unlike the complete zram0 entry in check_run_data(), which only brings a warning.
    QTest::newRow("system components unreadable")
        << QStringList{"BF01", "EF01"} << QByteArray(R"({"blockdevices": [{"name": "sda"}]})")
        << QByteArray() << "Ошибка | Не удалось прочитать системную информацию о составе изделия";
}

void TestGui::failed_reads_end_the_program() {
    QFETCH(QStringList, module_files);
    QFETCH(QByteArray, lsblk);
    QFETCH(QByteArray, dmidecode);
    QFETCH(QString, box);

    QMap<QString, QByteArray> replaced;
    if (!lsblk.isEmpty())
        replaced.insert("lsblk.json", lsblk);
    if (!dmidecode.isEmpty())
        replaced.insert("dmidecode.txt", dmidecode);
    gui::Window window;
    const Run run = run_sample("thinkpad-e320", replaced, module_files, window);
    // Exactly one box: after the first failed read no further error or warning may follow.
    QCOMPARE(run.boxes, QStringList{box});
    QVERIFY(run.ended);
}

void TestGui::start_up_refusals_data() {
    QTest::addColumn<QByteArray>("whoami"); // the script; empty for none on PATH
    QTest::addColumn<bool>("probed");
    QTest::addColumn<QString>("box");

    // The first four rows are different ways of not being shown to be root, and all must give this
    // one message before a port is tried. The last row prints "root" with blanks around it, which
    // must still count as root.
    const QString not_root = "Ошибка | Пожалуйста, запустите приложение с правами администратора";
    QTest::newRow("ordinary user") << QByteArray("echo operator") << false << not_root;
    QTest::newRow("whoami prints nothing") << QByteArray("exit 0") << false << not_root;
    QTest::newRow("whoami fails") << QByteArray("echo 'no name' >&2; exit 1") << false << not_root;
    QTest::newRow("whoami missing") << QByteArray() << false << not_root;
    // Every tty is probed and none answers: the test's /dev (it runs in a
    // private one) holds a silent terminal under a preferred name.
    QTest::newRow("root, no module")
        << QByteArray("printf '  root \\n'") << true
        << "Ошибка | Модуль Маркировки не установлен, обратитесь в службу поддержки Велдорис";
}

void TestGui::start_up_refusals() {
    QFETCH(QByteArray, whoami);
    QFETCH(bool, probed);
    QFETCH(QString, box);

    QTemporaryDir bin;
    // Not used again by name; it is kept for the whole test so that the silent terminal exists
    // while the ports are probed.
    const Emulator silent(bin.filePath("log"), {"--mode", "silent", "--link", "/dev/ttyS0"});
    const QByteArray saved_path = qgetenv("PATH");
    if (whoami.isEmpty()) {
        // With only this directory on PATH, and no script in it, the system's own whoami cannot be
        // found either.
        qputenv("PATH", QFile::encodeName(bin.path()));
    } else {
        QFile script(bin.filePath("whoami"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n" + whoami + "\n");
        // Closing writes out the buffered text, and Linux refuses to execute a file that is still
        // open for writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // The script's directory comes first so that it wins over the real whoami, while other
        // commands stay available.
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + saved_path);
    }
    // The last check takes a non-empty mm_path as the sign that ports were tried, so a path left
    // by an earlier run would mislead it.
    backend_mm::reset();
    gui::Window window;
    bool passed = true;
    QStringList boxes;
    {
        // The answerer lives only as long as the start-up checks, which limits its timer to them;
        // what it noted is copied out before it is destroyed.
        BoxAnswerer answerer;
        passed = gui::passes_start_up_checks(window);
        boxes = answerer.boxes;
    }
    // Restored before the first check below, because a failing check returns at once and would
    // leave the changed PATH to the tests that follow.
    qputenv("PATH", saved_path);

    QVERIFY(!passed);
    QCOMPARE(boxes, QStringList{box});
    // A refusal must leave nothing on screen: the box has been answered and the main window must
    // not have been shown.
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!w->isVisible());
    // Not root: no port is even tried.
    QCOMPARE(!backend_mm::mm_path.isEmpty(), probed);
}

QTEST_MAIN(TestGui)
#include "test_gui.moc"
