// mm-tool as scripts and service engineers use it.

#include "support/emulator.h"
#include "support/machine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Both streams are decoded as UTF-8, since the expected verdicts are in Russian; a crash of the
// tool gives status -1.
struct Output {
    int status;
    QString out;
    QString err;
};

Output mm_tool(const QStringList& arguments) {
    QProcess tool;
    tool.start(MM_TOOL, arguments);
    tool.waitForFinished(60000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            QString::fromUtf8(tool.readAllStandardOutput()),
            QString::fromUtf8(tool.readAllStandardError())};
}

// What `inventory` prints for the thinkpad-e320 sample. Each record is a heading and then one line
// per attribute, with several devices joined by commas: the two memory modules give one line of
// two serial numbers and one of two part numbers.
const QString THINKPAD_RECORDS =
    "Dev_name\n1298A8G\n\nDev_serial\nLR9NKZ7\n\n"
    "CPU (Version)\nIntel(R) Core(TM) i5-2450M CPU @ 2.50GHz\n\n"
    "Memory (Serial Number, Part Number)\nB52A5D9F,947C2F3B\nM471B5273CH0-CH9,M471B5273DH0-CH9\n\n"
    "Disk (Serial Number, Model Number)\nTW0HN71H5508549A1220\nLITEONIT LCT-512L9S-11 2.5 7mm "
    "512GB\n\n"
    "Baseboard (Product Name, Serial Number)\n1298A8G\n1ZJJC21G0N6\n";

// The only block device is a disk without a transport, and the tests expect it to count as no disk
// at all.
const QByteArray NO_DISK =
    R"({"blockdevices": [{"name": "vda", "type": "disk", "path": "/dev/vda", "tran": null}]})";

} // namespace

// Each test runs the tool as a separate process. The Machine is created first because it supplies
// the module files the Emulator is started with, and the emulator's path is what `--port`
// receives; `inventory` needs no module and gets no port. The emulator logs go to work_.
class TestMmTool : public QObject {
    Q_OBJECT

    QTemporaryDir work_;

  private slots:
    void read_prints_each_file();
    void read_failure_is_one_line();
    void inventory_data();
    void inventory();
    void verify_data();
    void verify();
    void verify_json();
};

// File names are accepted in either case. The files are printed one after the other with no blank
// line between them, so "CPU (Version)" comes straight after the device serial number.
void TestMmTool::read_prints_each_file() {
    Machine machine("thinkpad-e320");
    Emulator emulator(work_.filePath("read.log"), machine.module_files());
    const Output o = mm_tool({"read", "--port", emulator.path(), "BF01", "ef01"});
    QCOMPARE(o.status, 0);
    QVERIFY(o.out.startsWith("Dev_name\n1298A8G\n\nDev_serial\nLR9NKZ7\nCPU (Version)\n"));
    QVERIFY(o.out.contains("PCI_Devices"));
}

// The module holds only BF01, so the second read fails. The file already read still reaches
// standard output, and the error line names the file that failed.
void TestMmTool::read_failure_is_one_line() {
    Machine machine("thinkpad-e320");
    Emulator emulator(work_.filePath("unknown.log"), machine.module_files({"BF01"}));
    const Output o = mm_tool({"read", "--port", emulator.path(), "BF01", "EF01"});
    QCOMPARE(o.status, 1);
    QVERIFY(o.out.startsWith("Dev_name"));
    QCOMPARE(o.err.count('\n'), 1);
    QVERIFY(o.err.startsWith("mm-tool: EF01: "));
}

void TestMmTool::inventory_data() {
    QTest::addColumn<QByteArray>("lsblk");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<int>("error_lines");

    QTest::newRow("trusted") << QByteArray() << 0 << THINKPAD_RECORDS << 0;
    QString without_disk = THINKPAD_RECORDS;
    // Leaves the disk heading followed by two empty lines, one for each missing attribute, and
    // then the usual blank separator.
    without_disk.replace("TW0HN71H5508549A1220\nLITEONIT LCT-512L9S-11 2.5 7mm 512GB", "\n");
    // Untrusted values are still printed, with status 3 and one warning line; a failed collection
    // gives status 1 and prints no records.
    QTest::newRow("untrusted: no disk") << NO_DISK << 3 << without_disk << 1;
    QTest::newRow("collection failed") << QByteArray("not json") << 1 << QString() << 1;
}

void TestMmTool::inventory() {
    QFETCH(QByteArray, lsblk);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(int, error_lines);

    QMap<QString, QByteArray> replaced;
    // An empty column keeps the sample's own lsblk.json.
    if (!lsblk.isEmpty())
        replaced.insert("lsblk.json", lsblk);
    Machine machine("thinkpad-e320", replaced);
    const Output o = mm_tool({"inventory"});
    QCOMPARE(o.status, status);
    QCOMPARE(o.out, out);
    QCOMPARE(o.err.count('\n'), error_lines);
}

void TestMmTool::verify_data() {
    QTest::addColumn<QString>("sample");
    QTest::addColumn<QStringList>("module_files");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("mismatched");

    QTest::newRow("matching") << "thinkpad-e320" << QStringList{"BF01", "EF01"} << 0
                              << QStringList();
    // Status 1 means the comparison was made and found a difference, while status 2 in the next
    // row means it could not be made.
    QTest::newRow("disk swapped") << "thinkpad-e320-swapped-disk" << QStringList{"BF01", "EF01"}
                                  << 1
                                  << QStringList{"Disk (Serial Number)", "Disk (Model Number)"};
    QTest::newRow("module unreadable")
        << "thinkpad-e320" << QStringList{"BF01"} << 2 << QStringList();
}

void TestMmTool::verify() {
    QFETCH(QString, sample);
    QFETCH(QStringList, module_files);
    QFETCH(int, status);
    QFETCH(QStringList, mismatched);

    Machine machine(sample);
    Emulator emulator(work_.filePath(QString(QTest::currentDataTag()) + ".log"),
                      machine.module_files(module_files));
    const Output o = mm_tool({"verify", "--port", emulator.path()});
    QCOMPARE(o.status, status);
    // Without a comparison there are no rows to parse, only one line on standard error.
    if (status == 2) {
        QCOMPARE(o.out, QString());
        QCOMPARE(o.err.count('\n'), 1);
        return;
    }
    const QStringList lines = o.out.split('\n', Qt::SkipEmptyParts);
    // Nine field rows and the verdict. Skipping empty parts drops the piece after the last
    // newline, which would otherwise make eleven.
    QCOMPARE(lines.size(), 10);
    QStringList found;
    for (const QString& row : lines.mid(0, 9)) {
        // Three tabs make four columns; the first is the field's name and the last its result,
        // which is all the loop below needs.
        QCOMPARE(row.count('\t'), 3);
        if (row.endsWith("\tНе совпадает"))
            found << row.section('\t', 0, 0);
    }
    QCOMPARE(found, mismatched);
    QCOMPARE(lines.last(), mismatched.isEmpty()
                               ? QString("Модуль маркировки обнаружен. Комплектация полностью "
                                         "совпадает с исходной")
                               : QString("Модуль маркировки обнаружен. Комплектация НЕ совпадает "
                                         "с исходной!"));
}

void TestMmTool::verify_json() {
    Machine machine("thinkpad-e320", {{"lsblk.json", NO_DISK}});
    Emulator emulator(work_.filePath("json.log"), machine.module_files());
    const Output o = mm_tool({"verify", "--json", "--port", emulator.path()});
    QCOMPARE(o.status, 1);
    const QJsonObject result = QJsonDocument::fromJson(o.out.toUtf8()).object();
    // The default of true makes a missing or non-boolean "match" fail here instead of passing as
    // false.
    QCOMPARE(result.value("match").toBool(true), false);
    const QJsonArray fields = result.value("fields").toArray();
    QCOMPARE(fields.size(), 9);
    // Field 5 is the disk serial number. Its stored value appears in lower case, though
    // `inventory` prints the same serial in upper case, and its system value is empty because
    // NO_DISK offers no usable disk.
    const QJsonObject disk = fields.at(5).toObject();
    QCOMPARE(disk.value("key").toString(), QString("Disk (Serial Number)"));
    QCOMPARE(disk.value("stored").toString(), QString("tw0hn71h5508549a1220"));
    QCOMPARE(disk.value("system").toString(), QString());
    QCOMPARE(disk.value("system_untrusted").toBool(), true);
    QCOMPARE(disk.value("match").toBool(true), false);
    QCOMPARE(fields.at(0).toObject().value("match").toBool(), true);
}

QTEST_MAIN(TestMmTool)
#include "test_mm_tool.moc"
