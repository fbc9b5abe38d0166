// Outside programs that write without end, run past their time limit, cannot
// start or leave processes behind: the run ends, says why, and leaves nothing
// running. Run under a memory cap (see CMakeLists.txt): a run that kept all
// of an endless output would otherwise take the machine's memory.
#include "common/process.h"

#include "support/processes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/types.h>

using process::MAX_OUTPUT;

class TestProcessFaults : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

  private slots:
    void each_way_of_not_running_to_the_end_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("timeout_ms");
        QTest::addColumn<QString>("how");     // started, timed out, overflowed, exited
        QTest::addColumn<qint64>("out_size"); // -1: not looked at
        QTest::addColumn<qint64>("err_size");
        QTest::addColumn<QString>("failure");

        QTest::newRow("endless standard output")
            << "yes" << QStringList() << -1 << "overflowed" << MAX_OUTPUT << qint64(0)
            << "yes wrote more than 64 MiB on standard output and was ended";
        QTest::newRow("endless standard error, through the shell")
            << "/bin/sh" << QStringList{"-c", "yes >&2"} << -1 << "overflowed" << qint64(0)
            << MAX_OUTPUT << "/bin/sh wrote more than 64 MiB on standard error and was ended";
        QTest::newRow("endless output with a time limit too")
            << "yes" << QStringList() << 60000 << "overflowed" << MAX_OUTPUT << qint64(0)
            << "yes wrote more than 64 MiB on standard output and was ended";
        QTest::newRow("past its time limit")
            << "/bin/sh" << QStringList{"-c", "echo begun; exec sleep 60"} << 300 << "timed out"
            << qint64(6) << qint64(0) << "/bin/sh ran past its time limit of 0.3 s and was ended";
        QTest::newRow("not on PATH")
            << "no-such-tool-here" << QStringList() << -1 << "not started" << qint64(0) << qint64(0)
            << "no-such-tool-here could not be started: No such file or directory";
        QFile plain(dir_.filePath("plain"));
        plain.open(QIODevice::WriteOnly);
        plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QTest::newRow("not executable")
            << plain.fileName() << QStringList() << -1 << "not started" << qint64(0) << qint64(0)
            << plain.fileName() + " could not be started: Permission denied";
        // Exactly the bound is still a whole output.
        QTest::newRow("output of exactly the bound")
            << "head" << QStringList{"-c", QString::number(MAX_OUTPUT), "/dev/zero"} << -1
            << "exit 0" << MAX_OUTPUT << qint64(0) << "";
        QTest::newRow("ran to its end with a failure status")
            << "/bin/sh" << QStringList{"-c", "echo out; echo error >&2; exit 3"} << 60000
            << "exit 3" << qint64(4) << qint64(6) << "";
        // Ended by someone else: the tool's own business, told by its status.
        QTest::newRow("killed by a signal")
            << "/bin/sh" << QStringList{"-c", "printf partial; kill -KILL $$"} << -1 << "signal"
            << qint64(7) << qint64(0) << "";
    }
    void each_way_of_not_running_to_the_end() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, timeout_ms);
        QFETCH(QString, how);
        QFETCH(qint64, out_size);
        QFETCH(qint64, err_size);
        QFETCH(QString, failure);

        const process::Result r = process::run(program, arguments, timeout_ms);
        QCOMPARE(r.failure, failure);
        QCOMPARE(r.started, how != "not started");
        QCOMPARE(r.timed_out, how == "timed out");
        QCOMPARE(r.overflowed, how == "overflowed");
        QCOMPARE(r.normal_exit, how.startsWith("exit "));
        QCOMPARE(r.exit_code, r.normal_exit ? how.mid(5).toInt() : -1);
        QCOMPARE(r.out.size(), out_size);
        QCOMPARE(r.err.size(), err_size);
    }

    // Each command line starts a process in the background and prints its
    // number and the shell's on standard error. When the run returns, the
    // program and all it started have ended, however the run ended.
    void nothing_it_started_outlives_it_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("timeout_ms");
        const QString started = "sleep 60 & echo $! >&2; echo $$ >&2; ";
        QTest::newRow("past its time limit") << started + "sleep 60" << 300;
        QTest::newRow("endless output") << started + "exec yes" << -1;
        // The process left behind still holds the output streams open.
        QTest::newRow("ended, one left behind") << started + "exit 0" << -1;
    }
    void nothing_it_started_outlives_it() {
        QFETCH(QString, command);
        QFETCH(int, timeout_ms);
        const process::Result r = process::run_shell(command, timeout_ms);
        const QList<QByteArray> pids = r.err.trimmed().split('\n');
        QCOMPARE(pids.size(), 2);
        for (const QByteArray& pid : pids)
            QTRY_VERIFY2_WITH_TIMEOUT(!running(pid.toInt()), pid.constData(), 5000);
    }
};

QTEST_GUILESS_MAIN(TestProcessFaults)
#include "test_process_faults.moc"
