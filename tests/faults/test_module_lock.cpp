// Several checks on one module at once: the window, mm-tool runs and
// discovery. The module keeps one selected file, so without one user at a
// time they read each other's files or fail.
#include "link/backend_mm.h"

#include "support/emulator.h"
#include "support/machine.h"
#include "support/window_run.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

// A components record of two chunks, so a round of reads stays short.
const QByteArray SHORT_EF01 = "CPU (Version)\nIntel(R) Core(TM) i5-2450M CPU @ 2.50GHz\n\n"
                              "Memory (Serial Number, Part Number)\nB52A5D9F\nM471B5273CH0-CH9";

std::unique_ptr<QProcess> start_tool(const QStringList& arguments) {
    auto tool = std::make_unique<QProcess>();
    tool->start(MM_TOOL, arguments);
    tool->waitForStarted();
    return tool;
}

struct Finished {
    int status;
    QByteArray out;
    QByteArray err;
};

Finished finish(QProcess& tool) {
    tool.waitForFinished(180000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput(), tool.readAllStandardError()};
}

QByteArray file(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Waits until the emulator has received `count` pieces.
bool pieces_arrive(const Emulator& emulator, int count) {
    return QTest::qWaitFor([&] { return emulator.pieces().size() >= count; }, 10000);
}

// Another program that holds the port's lock until it ends: util-linux
// flock, which keeps the lock itself (--close) while its command sleeps.
class LockHolder {
  public:
    explicit LockHolder(const QString& port) {
        process_.start("flock", {"--close", port, "sleep", "60"});
        process_.waitForStarted();
        pid_ = process_.processId();
        held_ = QTest::qWaitFor([] { return file("/proc/locks").contains("FLOCK"); }, 5000);
    }
    ~LockHolder() { end(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Whether the lock was taken.
    bool held() const { return held_; }
    qint64 pid() const { return pid_; }
    // Ends flock and its command, and with them the lock.
    void end() {
        QProcess::execute("pkill", {"-P", QString::number(pid_)});
        process_.kill();
        process_.waitForFinished();
    }

  private:
    QProcess process_;
    qint64 pid_ = 0;
    bool held_ = false;
};

// The names in a folder of /proc/self: its threads or its descriptors.
QStringList own(const QString& folder) {
    return QDir("/proc/self/" + folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
}

void on_urgent_data(int) {}

} // namespace

class TestModuleLock : public QObject {
    Q_OBJECT

    QTemporaryDir work_;
    int runs_ = 0;

    QString log() { return work_.filePath(QString::number(++runs_)); }

  private slots:
    void checks_started_together_all_read_their_records();
    void window_waits_for_another_check_and_says_so();
    void two_files_read_at_once_never_cross();
    void discovery_waits_for_a_read_in_progress();
    void killed_holder_releases_the_port_at_once();
    void wait_past_the_bound_is_module_busy();
    void port_of_a_terminal_program_is_left_alone_data();
    void port_of_a_terminal_program_is_left_alone();
    void checks_in_loops_each_get_their_turn();
    void a_wait_leaves_nothing_behind_data();
    void a_wait_leaves_nothing_behind();
};

// The daily check, a fleet run and the operator's window meet on one module:
// every one of them gets the module's exact records and the right verdict.
void TestModuleLock::checks_started_together_all_read_their_records() {
    Machine machine("thinkpad-e320");
    Emulator emulator(log(), machine.module_files());
    std::vector<std::unique_ptr<QProcess>> verifies;
    for (int i = 0; i < 4; ++i)
        verifies.push_back(start_tool({"verify", "--json", "--port", emulator.path()}));

    gui::Window window;
    backend_mm::mm_path = emulator.path();
    const window_run::Run run = window_run::run_window(window);
    QCOMPARE(run.boxes, QStringList());
    QCOMPARE(window_run::pane_text("mm_device_info").toUtf8(),
             file(machine.path("module/BF01")).trimmed());

    for (auto& verify : verifies) {
        const Finished f = finish(*verify);
        QVERIFY2(f.status == 0, f.err.constData());
        const QJsonObject report = QJsonDocument::fromJson(f.out).object();
        QCOMPARE(report.value("match").toBool(), true);
    }
}

// The operator's window waits as long as another check holds the module,
// stays drawn meanwhile and says why it waits, then reads the module.
void TestModuleLock::window_waits_for_another_check_and_says_so() {
    Machine machine("thinkpad-e320");
    Emulator emulator(log(), machine.module_files());
    LockHolder holder(emulator.path());
    QVERIFY(holder.held());

    QStringList shown;
    const auto sample = [&] {
        auto* status = window_run::main_window()
                           ? window_run::main_window()->findChild<QLineEdit*>("status_string")
                           : nullptr;
        if (status && shown.value(shown.size() - 1) != status->text())
            shown << status->text();
    };
    QTimer watch;
    connect(&watch, &QTimer::timeout, sample);
    watch.start(20);
    // The other check ends after a while: its lock goes with it.
    QTimer::singleShot(1500, [&] { holder.end(); });
    gui::Window window;
    backend_mm::mm_path = emulator.path();
    const window_run::Run run = window_run::run_window(window);
    // The verdict may come after the watch's last look.
    sample();
    QCOMPARE(run.boxes, QStringList());
    QVERIFY2(shown.contains("Модуль маркировки обнаружен. Модуль занят другой проверкой, "
                            "ожидание..."),
             qPrintable(shown.join(" | ")));
    QCOMPARE(shown.last(),
             QString("Модуль маркировки обнаружен. Комплектация полностью совпадает с исходной"));
}

// One process reads BF01 while another reads EF01: neither fails, and neither
// is given the other's file.
void TestModuleLock::two_files_read_at_once_never_cross() {
    Machine machine("thinkpad-e320", {{"module/EF01", SHORT_EF01}});
    Emulator emulator(log(), machine.module_files());
    const QByteArray device = file(machine.path("module/BF01")).trimmed() + '\n';
    for (int round = 0; round < 20; ++round) {
        auto bf01 = start_tool({"read", "--port", emulator.path(), "BF01"});
        auto ef01 = start_tool({"read", "--port", emulator.path(), "EF01"});
        const Finished d = finish(*bf01);
        const Finished c = finish(*ef01);
        QVERIFY2(d.status == 0 && c.status == 0, (d.err + c.err).constData());
        QCOMPARE(d.out, device);
        QCOMPARE(c.out, SHORT_EF01 + '\n');
    }
}

// A discovery started while another process reads the module waits for the
// read instead of probing into it, then finds the module.
void TestModuleLock::discovery_waits_for_a_read_in_progress() {
    Machine machine("thinkpad-e320");
    Emulator emulator(log(), machine.module_files());
    QTemporaryDir dev;
    QFile::link(emulator.path(), dev.filePath("ttyACM0"));

    auto reader = start_tool({"read", "--port", emulator.path(), "EF01"});
    // Past getting in step (6 pieces) and into EF01's chunks.
    QVERIFY(pieces_arrive(emulator, 12));
    QVERIFY(backend_mm::detail::define_mm_path_in(dev.path() + '/', "tty\nttyACM0"));
    QCOMPARE(backend_mm::mm_path, dev.filePath("ttyACM0"));

    const Finished f = finish(*reader);
    QVERIFY2(f.status == 0, f.err.constData());
    QCOMPARE(f.out, file(machine.path("module/EF01")).trimmed() + '\n');
    // Discovery's probe came after the whole read of EF01, whose own probe
    // ended its getting in step.
    const QStringList pieces = emulator.pieces();
    QCOMPARE(pieces.filter("002c030700").size(), 2);
    QVERIFY(pieces.last().endsWith("002c030700"));
}

// The lock belongs to the process: one killed in the middle of a read leaves
// nothing that keeps the next check waiting.
void TestModuleLock::killed_holder_releases_the_port_at_once() {
    Machine machine("thinkpad-e320");
    Emulator emulator(log(), machine.module_files());
    auto reader = start_tool({"read", "--port", emulator.path(), "EF01"});
    QVERIFY(pieces_arrive(emulator, 6));
    ::kill(pid_t(reader->processId()), SIGKILL);
    reader->waitForFinished();

    // Taken at once by another program that locks the same way.
    QProcess next;
    next.start("flock", {"--nonblock", emulator.path(), "true"});
    QVERIFY(next.waitForFinished());
    QCOMPARE(next.exitCode(), 0);
}

// Past --lock-timeout the check gives up with module_busy, naming the port
// and the process that holds it, and has sent the module nothing.
void TestModuleLock::wait_past_the_bound_is_module_busy() {
    Machine machine("thinkpad-e320");
    Emulator emulator(log(), machine.module_files());
    LockHolder holder(emulator.path());
    QVERIFY(holder.held());
    auto tool = start_tool(
        {"read", "--json", "--lock-timeout", "1", "--port", emulator.path(), "BF01", "EF01"});
    const Finished f = finish(*tool);
    holder.end();
    QCOMPARE(f.status, 2);
    const QJsonObject error = QJsonDocument::fromJson(f.out).object().value("error").toObject();
    QCOMPARE(error.value("code").toString(), QString("module_busy"));
    const QString message = error.value("message").toString();
    QVERIFY2(message.contains(emulator.path()) &&
                 message.contains(QString("process %1 (flock)").arg(holder.pid())),
             qPrintable(message));
    QCOMPARE(emulator.pieces(), QStringList());
}

void TestModuleLock::port_of_a_terminal_program_is_left_alone_data() {
    QTest::addColumn<bool>("holder_lives");
    QTest::newRow("held by a live process") << true;
    QTest::newRow("stale lock of an ended process") << false;
}

// A terminal program that holds the port through a UUCP lock file is not
// typed into: discovery passes the port over and --port refuses it, though
// both reach the port by another name than the program's. A lock file whose
// process has ended means nothing.
void TestModuleLock::port_of_a_terminal_program_is_left_alone() {
    QFETCH(bool, holder_lives);
    Machine machine("thinkpad-e320");
    Emulator emulator(log(), machine.module_files());
    QTemporaryDir dev;
    const QString name = "ttyUSB0";
    QFile::link(emulator.path(), dev.filePath(name));

    QProcess ended;
    ended.start("true");
    ended.waitForStarted();
    const qint64 ended_pid = ended.processId();
    ended.waitForFinished();
    const qint64 holder = holder_lives ? qint64(getpid()) : ended_pid;
    // The program opened the emulator's own terminal: /dev/pts/N is "pts_N".
    QFile lock_file("/run/lock/LCK.." + emulator.path().mid(5).replace('/', '_'));
    QVERIFY(lock_file.open(QIODevice::WriteOnly));
    lock_file.write(QString("%1\n").arg(holder, 10).toLatin1());
    lock_file.close();

    const bool found = backend_mm::detail::define_mm_path_in(dev.path() + '/', "tty\n" + name);
    auto tool = start_tool({"read", "--json", "--port", dev.filePath(name), "BF01"});
    const Finished f = finish(*tool);
    lock_file.remove();

    QCOMPARE(found, !holder_lives);
    const QJsonObject error = QJsonDocument::fromJson(f.out).object().value("error").toObject();
    if (holder_lives) {
        QCOMPARE(f.status, 2);
        QCOMPARE(error.value("code").toString(), QString("module_busy"));
        QVERIFY(error.value("message").toString().contains(lock_file.fileName()));
        QCOMPARE(emulator.pieces(), QStringList());
    } else {
        QVERIFY2(f.status == 0, f.err.constData());
    }
}

// Three loops of checks on one module, each run starting as soon as the one
// before it ended. Served in the order they came, a check waits at most for
// the two others' holds, so a lock timeout a little above that is never
// reached; a check that loses the race for the lock at each release may wait
// for ever.
void TestModuleLock::checks_in_loops_each_get_their_turn() {
    Machine machine("thinkpad-e320", {{"module/EF01", SHORT_EF01}});
    Emulator emulator(log(), machine.module_files());
    // A read of both files holds the port for 23 exchanges of 0.1 s each (6
    // to get in step, 17 to read): two others' holds take 4.6 s.
    const QString lock_timeout = "5";
    const QString rounds = "10";
    const QString loop = R"(for i in $(seq "$2"); do
                              "$1" read --json=compact --lock-timeout "$3" --port "$4" BF01 EF01
                            done)";
    std::vector<std::unique_ptr<QProcess>> loops;
    for (int i = 0; i < 3; ++i) {
        loops.push_back(std::make_unique<QProcess>());
        loops.back()->start("sh",
                            {"-c", loop, "sh", MM_TOOL, rounds, lock_timeout, emulator.path()});
    }
    QStringList errors;
    int checks = 0;
    for (auto& process : loops) {
        process->waitForFinished(-1);
        for (const QByteArray& line : process->readAllStandardOutput().split('\n')) {
            if (line.isEmpty())
                continue;
            ++checks;
            const QJsonValue error = QJsonDocument::fromJson(line).object().value("error");
            if (!error.isNull())
                errors << error.toObject().value("code").toString();
        }
    }
    QCOMPARE(checks, 30);
    QVERIFY2(errors.isEmpty(), qPrintable(QString("%1 of %2 checks failed: %3")
                                              .arg(errors.size())
                                              .arg(checks)
                                              .arg(errors.join(", "))));
}

void TestModuleLock::a_wait_leaves_nothing_behind_data() {
    QTest::addColumn<double>("wait_s");
    QTest::addColumn<bool>("released");
    QTest::newRow("the holder ends during a wait without a limit") << -1.0 << true;
    QTest::newRow("the wait runs out") << 0.5 << false;
}

// However a wait for the port ends, it has told lock_waiting again and again
// meanwhile, and leaves no thread, no descriptor and no signal handler of its
// own behind: the program's own handler is back.
void TestModuleLock::a_wait_leaves_nothing_behind() {
    QFETCH(double, wait_s);
    QFETCH(bool, released);
    Emulator emulator(log(), {});
    LockHolder holder(emulator.path());
    QVERIFY(holder.held());
    struct sigaction program_handler {};
    program_handler.sa_handler = on_urgent_data;
    struct sigaction saved {};
    sigaction(SIGURG, &program_handler, &saved);
    const QStringList threads = own("task");
    const QStringList descriptors = own("fd");

    int waits = 0;
    backend_mm::lock_waiting = [&](const QString&, const QString&) {
        if (++waits == 10 && released)
            holder.end();
    };
    bool busy = false;
    try {
        const backend_mm::PortLock lock(emulator.path(), wait_s);
    } catch (const backend_mm::PortBusy&) {
        busy = true;
    }
    backend_mm::lock_waiting = nullptr;
    struct sigaction after {};
    sigaction(SIGURG, &saved, &after);

    QCOMPARE(busy, !released);
    QVERIFY(waits >= 10);
    QVERIFY(after.sa_handler == on_urgent_data);
    QCOMPARE(own("task"), threads);
    // Ending the holder closes the test's pipes to it: nothing else may differ.
    QStringList opened = own("fd");
    opened.removeIf([&](const QString& fd) { return descriptors.contains(fd); });
    QCOMPARE(opened, QStringList());
}

QTEST_MAIN(TestModuleLock)
#include "test_module_lock.moc"
