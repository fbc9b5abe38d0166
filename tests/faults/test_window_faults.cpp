// The window when the module goes away in the middle of a read, or a system
// tool prints what cannot be used: the specified box, then the end.
#include "check/check_configuration.h"
#include "link/backend_mm.h"

#include "support/emulator.h"
#include "support/machine.h"
#include "support/window_run.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

const QString BF01_FAILED =
    "Ошибка | Не удалось прочитать информацию об изделии из Модуля Маркировки";
const QString EF01_FAILED =
    "Ошибка | Не удалось прочитать информацию о составе изделия из Модуля Маркировки";
const QString COMPONENTS_FAILED =
    "Ошибка | Не удалось прочитать системную информацию о составе изделия";

} // namespace

// Files of the sample computer replaced for a run.
using Files = QMap<QString, QByteArray>;

class TestWindowFaults : public QObject {
    Q_OBJECT

    QTemporaryDir logs_;
    int runs_ = 0;

  private slots:
    void run_ends_with_its_box_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<Files>("replaced");
        QTest::addColumn<QString>("box");

        // The sample's BF01 takes 7 pieces (one chunk), its EF01 43 (13 chunks).
        QTest::newRow("module gone at the SELECT of BF01")
            << "die-after=2" << Files{} << BF01_FAILED;
        QTest::newRow("module gone in the chunk of BF01")
            << "die-after=6" << Files{} << BF01_FAILED;
        QTest::newRow("module gone at the GET RESPONSE of EF01")
            << "die-after=11" << Files{} << EF01_FAILED;
        QTest::newRow("module gone in the last chunk of EF01")
            << "die-after=49" << Files{} << EF01_FAILED;
        QTest::newRow("lsblk prints nothing")
            << "normal" << Files{{"lsblk.json", ""}} << COMPONENTS_FAILED;
        QTest::newRow("lsblk prints JSON of another shape")
            << "normal" << Files{{"lsblk.json", R"({"blockdevices": {"sda": "disk"}})"}}
            << COMPONENTS_FAILED;
    }
    void run_ends_with_its_box() {
        QFETCH(QString, mode);
        QFETCH(Files, replaced);
        QFETCH(QString, box);

        gui::Window window;
        const window_run::Run run =
            window_run::run_sample(window, logs_.filePath(QString::number(++runs_)),
                                   "thinkpad-e320", replaced, {"BF01", "EF01"}, {"--mode", mode});
        QCOMPARE(run.boxes, QStringList{box});
        QVERIFY(run.ended);
    }
};

QTEST_MAIN(TestWindowFaults)
#include "test_window_faults.moc"
