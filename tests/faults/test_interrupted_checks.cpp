// Checks ended at a moment of their read: the module sees a byte stream and
// keeps a half-received command, so whatever moment a check is ended at, the
// next one must read it exactly. A handled signal lets the command being sent
// go out whole; after SIGKILL the next check gets back in step first.
#include "link/backend_mm.h"

#include "support/emulator.h"
#include "support/error_of.h"
#include "support/machine.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

QByteArray file(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The components record as far as the check compares it: four chunks, so a
// round of checks stays short.
QByteArray compared_part(const QByteArray& record) {
    return record.left(record.indexOf("PCI_Devices"));
}

const QString MATCH =
    QStringLiteral("Модуль маркировки обнаружен. Комплектация полностью совпадает с исходной");

struct Run {
    int status;
    QString out;
    QString err;
};

Run finish(QProcess& tool) {
    tool.waitForFinished(120000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            QString::fromUtf8(tool.readAllStandardOutput()),
            QString::fromUtf8(tool.readAllStandardError())};
}

} // namespace

class TestInterruptedChecks : public QObject {
    Q_OBJECT

    QTemporaryDir work_;
    int runs_ = 0;

    QString log() { return work_.filePath(QString::number(++runs_)); }

  private slots:
    void init() { backend_mm::reset(); }

    void module_keeps_a_half_received_command_across_closes_and_pauses();
    void discovery_finds_a_module_left_holding_a_command_data();
    void discovery_finds_a_module_left_holding_a_command();
    void next_check_is_exact_data();
    void next_check_is_exact();
};

// A real module has no timer that forgets a command's first pieces: the
// emulator keeps them while the line is closed, however long.
void TestInterruptedChecks::module_keeps_a_half_received_command_across_closes_and_pauses() {
    Machine machine("thinkpad-e320");
    const Emulator module(log(), machine.module_files());
    backend_mm::mm_path = module.path();
    QCOMPARE(backend_mm::send_get_response(QByteArray::fromHex("00a40000")), "00a40000");
    QTest::qSleep(1500);
    // The header's last byte: the module asks for the identifier.
    QCOMPARE(backend_mm::send_get_response(QByteArray::fromHex("02")), "02a4");
    QTest::qSleep(1500);
    QCOMPARE(backend_mm::send_get_response(QByteArray::fromHex("bf01")), "bf016106");
}

// The probe's first bytes complete the command the module holds, and its
// answer comes between their echoes: mm-tool's discovery takes the port once
// the module is back in step there; the window's never sends more than the
// probe.
void TestInterruptedChecks::discovery_finds_a_module_left_holding_a_command_data() {
    QTest::addColumn<bool>("resync");
    QTest::newRow("mm-tool") << true;
    QTest::newRow("the window") << false;
}

void TestInterruptedChecks::discovery_finds_a_module_left_holding_a_command() {
    QFETCH(bool, resync);
    Machine machine("thinkpad-e320");
    const Emulator module(log(), machine.module_files());
    backend_mm::mm_path = module.path();
    backend_mm::send_get_response(QByteArray::fromHex("00a4000002"));

    QTemporaryDir dev;
    QVERIFY(QFile::link(module.path(), dev.filePath("ttyACM0")));
    backend_mm::uucp_lock_dir = dev.path();
    backend_mm::resync_before_reading = resync;
    QCOMPARE(backend_mm::detail::define_mm_path_in(dev.path() + '/', "tty\nttyACM0"), resync);
    if (!resync) {
        QCOMPARE(module.pieces().size(), 2);
        return;
    }
    QCOMPARE(backend_mm::mm_path, dev.filePath("ttyACM0"));
    QCOMPARE(backend_mm::read_any_file("BF01").toLatin1(),
             file(machine.path("module/BF01")).trimmed());
}

// Each moment is the arrival of a piece at the module (its n-th arrival): the
// check is ended while it waits for the reply to that piece. The record's
// pieces: BF01 is one chunk, EF01 four (offsets 0000 to 00c0).
void TestInterruptedChecks::next_check_is_exact_data() {
    QTest::addColumn<QString>("piece");
    QTest::addColumn<int>("arrival");
    QTest::addColumn<int>("signal");
    struct Moment {
        const char* name;
        const char* piece;
        int arrival;
    };
    const Moment moments[] = {
        {"getting in step, the first filler sent", "01", 1},
        {"getting in step, two fillers sent", "01", 2},
        {"getting in step, the probe sent", "002c030700", 1},
        {"SELECT of BF01, header sent", "00a4000002", 1},
        {"GET RESPONSE of BF01, header sent", "00c00000", 1},
        {"READ BINARY of BF01, class and instruction sent", "00b0", 1},
        {"READ BINARY of BF01, offset sent", "0000", 1},
        {"SELECT of EF01, header sent", "00a4000002", 2},
        {"GET RESPONSE of EF01, header sent", "00c00000", 2},
        {"READ BINARY of EF01's second chunk, offset sent", "0040", 1},
        {"READ BINARY of EF01's third chunk, class and instruction sent", "00b0", 4},
        {"READ BINARY of EF01's last chunk, offset sent", "00c0", 1},
    };
    for (const Moment& m : moments)
        for (const auto& [name, signal] : {std::pair{"TERM", SIGTERM}, std::pair{"KILL", SIGKILL}})
            QTest::addRow("%s, %s", m.name, name) << m.piece << m.arrival << signal;
}

void TestInterruptedChecks::next_check_is_exact() {
    QFETCH(QString, piece);
    QFETCH(int, arrival);
    QFETCH(int, signal);

    Machine machine("thinkpad-e320");
    const QByteArray components = compared_part(file(machine.path("module/EF01")));
    machine.write("module/EF01", components);
    const Emulator module(log(), machine.module_files());

    QProcess interrupted;
    interrupted.start(MM_TOOL, {"verify", "--port", module.path()});
    QVERIFY2(QTest::qWaitFor([&] { return module.pieces().count(piece) >= arrival; }, 30000),
             qPrintable(module.pieces().join(u' ')));
    ::kill(pid_t(interrupted.processId()), signal);
    const Run ended = finish(interrupted);
    QCOMPARE(ended.status, -1);

    if (signal == SIGTERM) {
        // The command in flight went out whole: the window's reads, which
        // never resync, find the module between commands.
        backend_mm::mm_path = module.path();
        QString device;
        QString stored;
        QCOMPARE(error_of([&] {
                     device = backend_mm::read_any_file("BF01");
                     stored = backend_mm::read_any_file("EF01");
                 }),
                 QString());
        QCOMPARE(device.toLatin1(), file(machine.path("module/BF01")).trimmed());
        QCOMPARE(stored.toLatin1(), components.trimmed());
    }

    QProcess next;
    next.start(MM_TOOL, {"verify", "--port", module.path()});
    const Run checked = finish(next);
    QVERIFY2(checked.status == 0, qPrintable(checked.out + checked.err));
    QCOMPARE(checked.out.trimmed().split(u'\n').last(), MATCH);
}

QTEST_GUILESS_MAIN(TestInterruptedChecks)
#include "test_interrupted_checks.moc"
