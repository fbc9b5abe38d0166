// Everything mm-tool prints for people, with a hostile character in what it
// prints: the text of a verify (a value found on this computer), the journal
// entry's MESSAGE and the status line (a failed tool's words), the history
// (a found value, and a crafted line's time) and accept --list
// (a reason). The character never arrives raw; its escape does.
#include "support/emulator.h"
#include "support/machine.h"
#include "support/tool_run.h"

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// mm-tool, or through with-journal when `journal` names the entries' file.
ToolRun run(const QStringList& arguments, const QString& journal = {}) {
    return journal.isEmpty()
               ? run_program(MM_TOOL, arguments)
               : run_program(MM_WITH_JOURNAL, QStringList{journal, QString(), MM_TOOL} + arguments);
}

const QByteArray THINKPAD_PRODUCT = "Product Name: 1298A8G";

} // namespace

class TestPrinted : public QObject {
    Q_OBJECT

  private slots:
    void no_hostile_character_arrives_raw_data();
    void no_hostile_character_arrives_raw();
};

void TestPrinted::no_hostile_character_arrives_raw_data() {
    QTest::addColumn<QString>("hostile");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ESC, a colour") << QString("\x1b[31m") << QString("\\e[31m");
    QTest::newRow("OSC, the title")
        << QString("\x1b]0;owned\x1b\\") << QString("\\e]0;owned\\e\\\\");
    QTest::newRow("BEL") << QString("\x07") << QString("\\x07");
    QTest::newRow("C1 CSI") << QString(QChar(0x9b)) + "2J" << QString("\\x9b2J");
    QTest::newRow("U+202E right-to-left override") << QString(QChar(0x202e)) << QString("\\u202e");
    QTest::newRow("U+2066 left-to-right isolate") << QString(QChar(0x2066)) << QString("\\u2066");
    QTest::newRow("U+200B zero width space") << QString(QChar(0x200b)) << QString("\\u200b");
    QTest::newRow("U+FEFF byte order mark") << QString(QChar(0xfeff)) << QString("\\ufeff");
}

void TestPrinted::no_hostile_character_arrives_raw() {
    QFETCH(QString, hostile);
    QFETCH(QString, shown);
    // The character alone: the ESC and the BEL of the sequences, or the
    // Unicode one.
    const QByteArray raw = QString(hostile.at(0)).toUtf8();
    const QByteArray escape = shown.toUtf8();
    const QByteArray text = hostile.toUtf8();
    QTemporaryDir dir;
    const QString kept = dir.filePath("last-report.json");
    const QString accepted = dir.filePath("accepted.json");
    QByteArray dump = content_of(MM_FIXTURES_DIR "/machines/thinkpad-e320/dmidecode.txt");
    dump.replace(THINKPAD_PRODUCT, THINKPAD_PRODUCT + text);
    Machine machine("thinkpad-e320", {{"dmidecode.txt", dump}});
    Emulator emulator(dir.filePath("emulator.log"), machine.module_files());
    QMap<QString, QByteArray> printed;

    // The name found on this computer, in the text and then in the history.
    const ToolRun verified = run({"verify", "--port", emulator.path(), "--save-report", kept});
    QCOMPARE(verified.status, 8);
    printed["verify"] = verified.out;
    // A reason, as accept --list shows it.
    const QString until = QDate::currentDate().addDays(30).toString(Qt::ISODate);
    const ToolRun made =
        run({"accept", "--report", kept, "--accepted", accepted, "--field", "Dev_name", "--reason",
             "INC-1 " + hostile, "--until", until, "--by", "petrov"},
            dir.filePath("journal-accept"));
    QVERIFY2(made.status == 0, made.err.constData());
    printed["accept --list"] = run({"accept", "--list", "--accepted", accepted}).out;
    // A tool's failure, in the journal's MESSAGE and the status line.
    machine.dmidecode_fails("/dev/mem: " + text + "\n");
    const QString journal = dir.filePath("journal-unreadable");
    QVERIFY(run({"verify", "--journal", "--port", emulator.path(), "--save-report", kept}, journal)
                .status != 0);
    for (const QByteArray& line : content_of(journal).split('\n'))
        if (line.startsWith("MESSAGE="))
            printed["journal MESSAGE"] = line;
    printed["status"] = run({"status", "--report", kept}).out;
    // A crafted line of the history: its time (its results are words the
    // reader knows, or the line is not shown).
    QFile history(dir.filePath("history.jsonl"));
    QVERIFY(history.open(QIODevice::Append));
    history.write(QJsonDocument(QJsonObject{{"time", "2027-01-01T00:00:00Z" + hostile},
                                            {"result", "match"},
                                            {"previous_result", "mismatch"},
                                            {"fields", QJsonArray()}})
                      .toJson(QJsonDocument::Compact) +
                  "\n");
    history.close();
    const ToolRun told = run({"history", "--report", kept});
    QVERIFY2(told.status == 0, told.err.constData());
    printed["history"] = told.out;

    for (auto it = printed.cbegin(); it != printed.cend(); ++it) {
        QVERIFY2(!it.value().contains(raw), qPrintable(it.key() + ": " + it.value()));
        QVERIFY2(it.value().contains(escape), qPrintable(it.key() + ": " + it.value()));
    }
    QVERIFY2(
        printed["history"].contains("2027-01-01T00:00:00Z" + escape + " match, was mismatch\n"),
        printed["history"].constData());
}

QTEST_MAIN(TestPrinted)
#include "test_printed.moc"
