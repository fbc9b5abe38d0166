// What the daily check keeps when its writes fail: each output failed in
// turn (a read-only bind mount over that one file, in a mount namespace of
// its own) or the run killed between two writes, then a run that can write
// must leave the change in the history exactly once; an unreadable history
// is moved aside, named, and a new one started.

#include "report/classification.h"
#include "support/emulator.h"
#include "support/machine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

struct Run {
    int status; // -1: ended by a signal
    QByteArray out;
    QString err;
};

// mm-tool, with `prefix` (a fault's wrapper) before it.
Run run(const QStringList& prefix, const QStringList& arguments) {
    QProcess tool;
    const QStringList command = prefix + QStringList{MM_TOOL} + arguments;
    tool.start(command.first(), command.mid(1));
    tool.waitForFinished(120000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput(), QString::fromUtf8(tool.readAllStandardError())};
}

// A verify of `sample` that keeps its report in `state`, with `more`
// arguments.
Run verify(const QString& sample, const QString& state, const QStringList& prefix,
           const QStringList& more) {
    Machine machine(sample);
    Emulator emulator(state + "/../emulator.log", machine.module_files());
    return run(prefix, QStringList{"verify", "--port", emulator.path(), "--save-report",
                                   state + "/last-report.json"} +
                           more);
}

// Runs the command with `file` read-only: writes and renames onto it fail,
// the rest of its folder stays writable.
QStringList read_only(const QString& file) {
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" \"$1\" && shift && "
            "exec \"$@\"",
            "sh",
            file};
}

QJsonObject history_json(const QString& state) {
    return QJsonDocument::fromJson(
               run({}, {"history", "--report", state + "/last-report.json", "--json"}).out)
        .object();
}

QStringList leftovers(const QString& state) {
    return QDir(state).entryList({".*.??????"}, QDir::Files | QDir::Hidden);
}

} // namespace

class TestOutputs : public QObject {
    Q_OBJECT
  private slots:
    void a_failed_write_loses_no_change_data();
    void a_failed_write_loses_no_change();
    void an_unreadable_history_is_moved_aside_data();
    void an_unreadable_history_is_moved_aside();
};

void TestOutputs::a_failed_write_loses_no_change_data() {
    QTest::addColumn<QString>("fault");
    QTest::newRow("the history fails") << "history.jsonl";
    QTest::newRow("the kept report fails") << "last-report.json";
    QTest::newRow("the metrics fail") << "mm-check.prom";
    // Killed as the second file is renamed into place: after the first of
    // the history and the kept report, before the other.
    QTest::newRow("killed between two writes") << "kill";
}

void TestOutputs::a_failed_write_loses_no_change() {
    QFETCH(QString, fault);
    QTemporaryDir work;
    const QString state = work.filePath("state");
    QVERIFY(QDir().mkpath(state));
    const bool kill = fault == QLatin1String("kill");
    // Killed at the second rename: the metrics would be the first.
    const QStringList metrics =
        kill ? QStringList{} : QStringList{"--textfile", state + "/mm-check.prom"};
    QCOMPARE(verify("thinkpad-e320", state, {}, metrics).status, 0);

    // The disk is swapped; this run cannot write one of its outputs.
    const QStringList prefix =
        kill ? QStringList{"strace", "-qq",
                           "-o",     "/dev/null",
                           "-e",     "trace=rename,renameat",
                           "-e",     "inject=rename,renameat:signal=KILL:when=2"}
             : read_only(state + "/" + fault);
    const Run broken = verify("thinkpad-e320-swapped-disk", state, prefix, metrics);
    if (kill) {
        QCOMPARE(broken.status, -1);
        QCOMPARE(leftovers(state).size(), 1);
        // Old enough that no live run can be writing it.
        QFile left(state + "/" + leftovers(state).first());
        QVERIFY(left.open(QIODevice::ReadWrite));
        QVERIFY(left.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                 QFileDevice::FileModificationTime));
    } else {
        QVERIFY2(broken.status == (report::MISMATCH | report::OUTPUT), qPrintable(broken.err));
    }

    // The next run can write: the change is there once, whichever write failed.
    QCOMPARE(verify("thinkpad-e320-swapped-disk", state, {}, metrics).status,
             int(report::MISMATCH));
    const QJsonArray entries = history_json(state).value("history").toArray();
    QStringList told;
    for (const QJsonValue& e : entries)
        told << e.toObject().value("result").toString() + " was " +
                    e.toObject().value("previous_result").toString("none");
    QCOMPARE(told, (QStringList{"match was none", "mismatch was match"}));
    const QJsonArray fields = entries.last().toObject().value("fields").toArray();
    QCOMPARE(fields.size(), 2);
    QCOMPARE(fields.first().toObject().value("key").toString(), QString("Disk (Serial Number)"));
    QCOMPARE(fields.first().toObject().value("found").toString(), QString("WS10SM2A"));
    QCOMPARE(leftovers(state), QStringList());
    QVERIFY(run({}, {"status", "--report", state + "/last-report.json"})
                .out.startsWith("MM-CHECK CRITICAL - mismatch in Disk (Serial Number)"));
}

void TestOutputs::an_unreadable_history_is_moved_aside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("size"); // a sparse file of this size, when content is empty
    QTest::addColumn<QString>("why");
    const QByteArray entry = R"({"time":"2026-12-01T08:00:00Z","result":"match",)"
                             R"("previous_result":null,"fields":[]})"
                             "\n";
    QTest::newRow("a line that does not parse")
        << entry + "{\"time\": 17}\n" + entry << qint64(0) << "line 2 is not a history entry";
    QTest::newRow("larger than its bound")
        << QByteArray() << qint64(64 * 1024 * 1024 + 1) << "larger than 67108864 bytes";
}

void TestOutputs::an_unreadable_history_is_moved_aside() {
    QFETCH(QByteArray, content);
    QFETCH(qint64, size);
    QFETCH(QString, why);
    QTemporaryDir work;
    const QString state = work.filePath("state");
    QVERIFY(QDir().mkpath(state));
    const QString path = state + "/history.jsonl";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    if (content.isEmpty())
        QVERIFY(file.resize(size));
    else
        file.write(content);
    file.close();
    const qint64 bytes = QFileInfo(path).size();

    // Until a run can write, history says what is wrong with it.
    const Run before = run({}, {"history", "--report", state + "/last-report.json"});
    QCOMPARE(before.status, 1);
    QCOMPARE(before.err, QStringLiteral("mm-tool: cannot read %1: %2\n").arg(path, why));

    const QString journal = work.filePath("journal");
    QCOMPARE(
        verify("thinkpad-e320", state, {MM_WITH_JOURNAL, journal, QString()}, {"--journal"}).status,
        0);
    const QStringList aside = QDir(state).entryList({"history.jsonl.unreadable-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(QFileInfo(state + "/" + aside.first()).size(), bytes);
    QFile entries(journal);
    QVERIFY(entries.open(QIODevice::ReadOnly));
    const QString told = QStringLiteral("MESSAGE=Hardware check: match; the history %1 could not "
                                        "be read (%2): it was moved aside to %3/%4 and a new one "
                                        "started\n")
                             .arg(path, why, state, aside.first());
    QVERIFY2(entries.readAll().contains(told.toUtf8()), qPrintable(told));
    const QJsonObject story = history_json(state);
    QCOMPARE(story.value("moved_aside").toObject().value("file").toString(),
             state + "/" + aside.first());
    QCOMPARE(story.value("moved_aside").toObject().value("why").toString(), why);
    QCOMPARE(story.value("history").toArray().size(), 1);
    const Run text = run({}, {"history", "--report", state + "/last-report.json"});
    QVERIFY2(text.out.contains(QStringLiteral("the history before could not be read (%1) and was "
                                              "moved aside to %2/%3)\n")
                                   .arg(why, state, aside.first())
                                   .toUtf8()),
             text.out.constData());
}

QTEST_GUILESS_MAIN(TestOutputs)
#include "test_outputs.moc"
