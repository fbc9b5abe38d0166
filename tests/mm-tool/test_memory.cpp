// What a bounded read costs: the history is read at its entry bound under an
// address-space cap of 120,000 KiB (ulimit -v 120000), by history and by a
// verify that records a change. A reader that set aside its 64 MiB bound
// failed both with std::bad_alloc, and the change was lost.
#include "support/emulator.h"
#include "support/history_lines.h"
#include "support/machine.h"
#include "support/tool_run.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

ToolRun capped(const QStringList& arguments) {
#ifdef MM_ADDRESS_CAP
    return run_program("prlimit", QStringList{MM_ADDRESS_CAP, MM_TOOL} + arguments);
#else
    return run_program(MM_TOOL, arguments);
#endif
}

} // namespace

class TestMemory : public QObject {
    Q_OBJECT

  private slots:
    void history_at_its_entry_bound();
    void verify_records_a_change_beside_a_full_history();
};

void TestMemory::history_at_its_entry_bound() {
    QTemporaryDir dir;
    QFile file(dir.filePath("history.jsonl"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(history_lines(500));
    file.close();
    const ToolRun o = capped({"history", "--json", "--report", dir.filePath("last-report.json")});
    QVERIFY2(o.status == 0, o.err.constData());
    const QJsonObject story = QJsonDocument::fromJson(o.out).object();
    QCOMPARE(story.value("history").toArray().size(), 500);
    QCOMPARE(story.value("dropped").toInt(), 0);
    QCOMPARE(story.value("history").toArray().last().toObject().value("time").toString(),
             QString("2026-01-01T00:08:19Z"));
}

// 499 changes and a matching check make a full history; then the disk is
// swapped and a capped verify records the change, the oldest one dropped.
void TestMemory::verify_records_a_change_beside_a_full_history() {
    QTemporaryDir dir;
    const QString kept = dir.filePath("last-report.json");
    QFile file(dir.filePath("history.jsonl"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(history_lines(499));
    file.close();
    Machine machine("thinkpad-e320");
    Emulator emulator(dir.filePath("emulator.log"), machine.module_files());
    const ToolRun matched = capped({"verify", "--port", emulator.path(), "--save-report", kept});
    QVERIFY2(matched.status == 0, matched.err.constData());
    machine.write("smartctl/sda",
                  content_of(MM_FIXTURES_DIR "/machines/thinkpad-e320-swapped-disk/smartctl/sda"));

    const ToolRun changed = capped({"verify", "--port", emulator.path(), "--save-report", kept});
    QVERIFY2(changed.status == 8, changed.err.constData());
    const ToolRun told = capped({"history", "--json", "--report", kept});
    QVERIFY2(told.status == 0, told.err.constData());
    const QJsonObject story = QJsonDocument::fromJson(told.out).object();
    const QJsonArray entries = story.value("history").toArray();
    QCOMPARE(entries.size(), 500);
    QCOMPARE(story.value("dropped").toInt(), 1);
    QCOMPARE(entries.at(entries.size() - 2).toObject().value("result").toString(),
             QString("match"));
    QCOMPARE(entries.last().toObject().value("result").toString(), QString("mismatch"));
    QCOMPARE(entries.last().toObject().value("previous_result").toString(), QString("match"));
}

QTEST_MAIN(TestMemory)
#include "test_memory.moc"
