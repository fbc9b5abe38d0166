// The built mm-check run as a process, as an operator starts it.

#include "support/emulator.h"
#include "support/machine.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The check is started without arguments, so it has to find the module by itself; the emulator is
// therefore linked under a serial port's usual name.
const QString PORT = "/dev/ttyACM0";

// The X window of a message box with this title, once one is shown.
QString wait_for_box(const QString& title) {
    // Polls for up to 20 seconds. A timeout gives a null string, which the caller has to test for.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        QProcess search;
        // xdotool reads the name as a regular expression. The anchors keep a longer title that
        // contains this one from matching; a title with pattern characters would need escaping.
        search.start("xdotool", {"search", "--onlyvisible", "--name", '^' + title + '$'});
        search.waitForFinished();
        // xdotool prints one window id per line; the first is enough when several match.
        const QString id = QString::fromUtf8(search.readAllStandardOutput()).section('\n', 0, 0);
        if (!id.isEmpty())
            return id;
        QTest::qWait(100);
    }
    return {};
}

// Waits until the module has been quiet for a while after the given piece.
QStringList pieces_when_quiet_after(const Emulator& emulator, const QString& piece) {
    QStringList pieces;
    QElapsedTimer clock;
    clock.start();
    // Fifteen unchanged polls 100 ms apart make about 1.5 s of quiet, and a new piece starts the
    // count again. The count stays at 0 until the piece has been seen. After 60 s the list is
    // returned as it stands, so callers must still check what it holds.
    for (int quiet = 0; quiet < 15 && clock.elapsed() < 60000;) {
        QTest::qWait(100);
        const QStringList now = emulator.pieces();
        quiet = now.contains(piece) && now == pieces ? quiet + 1 : 0;
        pieces = now;
    }
    return pieces;
}

} // namespace

class TestMmCheck : public QObject {
    Q_OBJECT

    QTemporaryDir work_;

  private slots:
    void without_display_ends_with_one_line();
    void refusal_ends_with_status_zero_data();
    void refusal_ends_with_status_zero();
    void reads_the_device_record_first();
};

void TestMmCheck::without_display_ends_with_one_line() {
    QProcess check;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // This variable could name a platform plugin that needs no display, and then the program would
    // start after all.
    env.remove("QT_QPA_PLATFORM");
    check.setProcessEnvironment(env);
    check.start(MM_CHECK, {});
    QVERIFY(check.waitForFinished(20000));
    QCOMPARE(check.exitStatus(), QProcess::NormalExit);
    QVERIFY(check.exitCode() != 0);
    const QString err = QString::fromUtf8(check.readAllStandardError());
    // One newline in all means a single complete line, with no further messages from the toolkit
    // around it.
    QCOMPARE(err.count('\n'), 1);
    QVERIFY(err.startsWith("mm-check: "));
}

void TestMmCheck::refusal_ends_with_status_zero_data() {
    QTest::addColumn<QByteArray>("whoami");
    QTest::addColumn<QByteArray>("module");

    QTest::newRow("not root, module attached")
        << QByteArray("echo operator") << QByteArray("attached");
    // The empty second column means that no emulator is started for this row.
    QTest::newRow("root, no module") << QByteArray("echo root") << QByteArray();
}

void TestMmCheck::refusal_ends_with_status_zero() {
    QFETCH(QByteArray, whoami);
    QFETCH(QByteArray, module);

    // exists() follows links and is false for one that leads nowhere, so a dangling link needs the
    // second test.
    if (QFileInfo::exists(PORT) || QFileInfo(PORT).isSymLink())
        QSKIP("/dev/ttyACM0 is taken on this computer");
    QTemporaryDir bin;
    QFile script(bin.filePath("whoami"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n" + whoami + "\n");
    // The script must be closed before it is run: Linux refuses to execute a file that is still
    // open for writing.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    Machine machine("thinkpad-e320");
    std::unique_ptr<Emulator> emulator;
    // The row's name gives each emulator a path of its own in the directory the tests share.
    if (!module.isEmpty())
        emulator = std::make_unique<Emulator>(work_.filePath(QTest::currentDataTag()),
                                              machine.module_files() + QStringList{"--link", PORT});

    QProcess check;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The directory with the script comes first, so a lookup of whoami through PATH finds it
    // before the system's program.
    env.insert("PATH", bin.path() + ':' + env.value("PATH"));
    check.setProcessEnvironment(env);
    check.start(MM_CHECK, {});
    const QString box = wait_for_box("Ошибка");
    QVERIFY(!box.isEmpty());
    // Without a window argument xdotool sends the key to the window that has the focus.
    QProcess::execute("xdotool", {"key", "Return"});
    QVERIFY(check.waitForFinished(10000));
    QCOMPARE(check.exitStatus(), QProcess::NormalExit);
    QCOMPARE(check.exitCode(), 0);
    if (emulator)
        QCOMPARE(emulator->pieces(), QStringList()); // the port was never opened
}

void TestMmCheck::reads_the_device_record_first() {
    if (QFileInfo::exists(PORT) || QFileInfo(PORT).isSymLink())
        QSKIP("/dev/ttyACM0 is taken on this computer");
    Machine machine("thinkpad-e320");
    Emulator emulator(work_.filePath("run.log"),
                      machine.module_files() + QStringList{"--link", PORT});
    QProcess check;
    check.start(MM_CHECK, {});
    // The components record's id is the last piece waited for. The list is taken before the
    // program is stopped, so it shows a run that came to rest by itself.
    const QStringList pieces = pieces_when_quiet_after(emulator, "ef01");
    // The window stays open until the operator closes it.
    QCOMPARE(check.state(), QProcess::Running);
    check.terminate();
    check.waitForFinished(10000);

    // The first piece has to be the probe, whose instruction byte is 2C, before any SELECT.
    QCOMPARE(pieces.value(0), QString("002c030700"));
    const qsizetype bf01 = pieces.indexOf("bf01");
    const qsizetype ef01 = pieces.indexOf("ef01");
    // indexOf gives -1 for a missing piece, so this refuses absence as well as first place; the
    // next check does the same for ef01.
    QVERIFY(bf01 > 0);
    QVERIFY(ef01 > bf01);
    // One SELECT header for each of the two records: a repeated selection would raise the count.
    QCOMPARE(pieces.count("00a4000002"), 2);
}

QTEST_MAIN(TestMmCheck)
#include "test_mm_check.moc"
