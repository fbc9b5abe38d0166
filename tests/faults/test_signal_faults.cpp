// mm-tool ended by a signal in the middle of its work, and run as a
// background job on its own terminal: the line is left as it was found, the
// tool it started ends with it, and it never stops waiting for the terminal.
#include "common/fatal_signals.h"
#include "support/processes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

termios settings_of(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

// Everything of a line's settings that a pseudo-terminal reports.
QByteArray described(const termios& t) {
    return QStringLiteral("iflag %1 oflag %2 lflag %3 cflag %4 speed %5/%6 cc %7")
        .arg(t.c_iflag, 0, 8)
        .arg(t.c_oflag, 0, 8)
        .arg(t.c_lflag, 0, 8)
        .arg(t.c_cflag, 0, 8)
        .arg(cfgetispeed(&t))
        .arg(cfgetospeed(&t))
        .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(t.c_cc), NCCS).toHex()))
        .toLatin1();
}

// A pseudo-terminal that nobody answers on, held open by its owner with
// settings unlike the exchange's in every part: cooked, 2400 bit/s, flow
// control, VMIN 3 and VTIME 7, and background output stopped (TOSTOP).
class Terminal {
  public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        path_ = QString::fromLocal8Bit(ptsname(master_));
        owner_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios line = settings_of(owner_);
        line.c_iflag |= ICRNL | IXON | IXOFF | BRKINT;
        line.c_oflag |= OPOST | ONLCR;
        line.c_lflag |= ICANON | ECHO | ISIG | IEXTEN | TOSTOP;
        line.c_cflag |= CRTSCTS | HUPCL;
        line.c_cc[VMIN] = 3;
        line.c_cc[VTIME] = 7;
        cfsetspeed(&line, B2400);
        tcsetattr(owner_, TCSANOW, &line);
    }
    ~Terminal() {
        ::close(owner_);
        ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool ready() const { return owner_ >= 0; }
    const QString& path() const { return path_; }
    termios settings() const { return settings_of(owner_); }
    // True while an exchange holds the line at its own speed.
    bool in_exchange() const {
        const termios t = settings();
        return cfgetospeed(&t) == B19200;
    }

  private:
    int master_ = -1;
    int owner_ = -1;
    QString path_;
};

// mm-tool without core files, so SIGQUIT ends it as it would at a shell.
void start_mm_tool(QProcess& tool, const QStringList& arguments) {
    tool.setChildProcessModifier([] {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    });
    tool.start(MM_TOOL, arguments);
}

// How a waited-for process ended, as a shell would tell it.
QString how_ended(int status) {
    if (WIFSTOPPED(status))
        return QStringLiteral("stopped by signal %1").arg(WSTOPSIG(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    return QStringLiteral("exit %1").arg(WEXITSTATUS(status));
}

struct Job {
    QString ended;
    QByteArray output;
};

// Whether the process is blocked in read(2), as /proc tells.
bool waits_in_read(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/syscall").arg(pid));
    return f.open(QIODevice::ReadOnly) &&
           f.readAll().split(' ').first() == QByteArray::number(SYS_read);
}

// A child that does guarded work: it tells 'w' when the work begins, 'i' each
// time a signal interrupts it and the work goes on, 'f' when it has finished.
// The work ends when a byte comes on `control`, or never.
Job guarded_work(const QList<int>& sent, bool finish) {
    int report[2];
    int control[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0)
        return {"no pipes", {}};
    const pid_t child = fork();
    if (child == 0) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        // The test framework's own handlers off, as in a program.
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            std::signal(s, SIG_DFL);
        {
            const fatal_signals::Deferral deferral;
            [[maybe_unused]] ssize_t n = ::write(report[1], "w", 1);
            char byte;
            while (::read(control[0], &byte, 1) < 0 && errno == EINTR)
                n = ::write(report[1], "i", 1);
            n = ::write(report[1], "f", 1);
        }
        _exit(0);
    }
    ::close(report[1]);
    ::close(control[0]);
    const auto next = [&] {
        char byte = 0;
        return ::read(report[0], &byte, 1) == 1 ? QByteArray(1, byte) : QByteArray();
    };
    QByteArray told = next();
    for (const int s : sent) {
        // Only into the wait, where it interrupts the read: one that came
        // before would be handled and the read would wait on.
        if (!QTest::qWaitFor([&] { return waits_in_read(child); }, 5000))
            told += "never waited";
        ::kill(child, s);
        told += next();
    }
    if (finish) {
        // A child already gone makes it fail, not end the test.
        const auto previous = std::signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] const ssize_t n = ::write(control[1], "x", 1);
        std::signal(SIGPIPE, previous);
    }
    // The rest, until the child is gone (the deadline ends endless work).
    for (QByteArray more; !(more = next()).isEmpty();)
        told += more;
    int status = 0;
    waitpid(child, &status, 0);
    ::close(report[0]);
    ::close(control[1]);
    return {how_ended(status), told};
}

// Runs mm-tool with `arguments` as a background job of a new session whose
// controlling terminal is `terminal`, as a shell with job control runs
// `mm-tool ... &`. A job that stops is killed and reported stopped.
Job background_job(const QString& terminal, const QStringList& arguments) {
    QByteArrayList storage{QByteArray(MM_TOOL)};
    for (const QString& a : arguments)
        storage.append(QFile::encodeName(a));
    QList<char*> argv;
    for (QByteArray& a : storage)
        argv.append(a.data());
    argv.append(nullptr);
    const QByteArray tty = QFile::encodeName(terminal);

    int output[2];
    int report[2];
    if (pipe2(output, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        return {"no pipes", {}};
    const pid_t leader = fork();
    if (leader == 0) {
        // The session leader: only async-signal-safe calls from here on.
        setsid();
        // The first terminal a session leader opens becomes its controlling
        // terminal, with the leader's group in the foreground.
        if (::open(tty.constData(), O_RDWR) < 0)
            _exit(1);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            dup2(output[1], 1);
            dup2(output[1], 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(job, job);
        int status = 0;
        while (waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (WIFSTOPPED(status)) {
            kill(job, SIGKILL);
            waitpid(job, nullptr, 0);
        }
        _exit(::write(report[1], &status, sizeof status) == sizeof status ? 0 : 1);
    }
    ::close(output[1]);
    ::close(report[1]);
    QByteArray out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            out.append(buffer, n);
        else if (errno != EINTR)
            break;
    int status = 0;
    const bool reported = ::read(report[0], &status, sizeof status) == sizeof status;
    ::close(output[0]);
    ::close(report[0]);
    waitpid(leader, nullptr, 0);
    return {reported ? how_ended(status) : QStringLiteral("no report"), out};
}

} // namespace

class TestSignalFaults : public QObject {
    Q_OBJECT

  private slots:
    // What the pieces of one command to the module are guarded by: a handled
    // signal waits for the work, within bounds.
    void deferral_bounds_a_signal_data() {
        QTest::addColumn<QList<int>>("sent");
        QTest::addColumn<bool>("finish");
        QTest::addColumn<QByteArray>("told");
        QTest::addColumn<QString>("ended");
        QTest::newRow("no signal") << QList<int>{} << true << QByteArray("wf") << "exit 0";
        QTest::newRow("SIGTERM waits for the work")
            << QList<int>{SIGTERM} << true << QByteArray("wif") << "killed by signal 15";
        QTest::newRow("SIGINT waits for the work")
            << QList<int>{SIGINT} << true << QByteArray("wif") << "killed by signal 2";
        QTest::newRow("SIGHUP waits for the work")
            << QList<int>{SIGHUP} << true << QByteArray("wif") << "killed by signal 1";
        QTest::newRow("SIGQUIT does not wait")
            << QList<int>{SIGQUIT} << false << QByteArray("w") << "killed by signal 3";
        QTest::newRow("a second signal ends it at once")
            << QList<int>{SIGTERM, SIGTERM} << false << QByteArray("wi") << "killed by signal 15";
        QTest::newRow("work that never ends is cut at the deadline")
            << QList<int>{SIGTERM} << false << QByteArray("wi") << "killed by signal 15";
    }
    void deferral_bounds_a_signal() {
        QFETCH(QList<int>, sent);
        QFETCH(bool, finish);
        QFETCH(QByteArray, told);
        QFETCH(QString, ended);
        const Job job = guarded_work(sent, finish);
        QCOMPARE(job.output, told);
        QCOMPARE(job.ended, ended);
    }

    void signal_mid_exchange_leaves_the_line_as_found_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGHUP") << SIGHUP;
        QTest::newRow("SIGQUIT") << SIGQUIT;
    }
    void signal_mid_exchange_leaves_the_line_as_found() {
        QFETCH(int, signal);
        Terminal terminal;
        QVERIFY(terminal.ready());
        const QByteArray before = described(terminal.settings());

        // Nobody answers: each of the four exchanges before the tool gives up
        // holds the line for its whole read window.
        QProcess tool;
        start_mm_tool(tool, {"read", "--port", terminal.path(), "BF01"});
        QVERIFY(tool.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(terminal.in_exchange(), 20000);
        ::kill(pid_t(tool.processId()), signal);
        QVERIFY(tool.waitForFinished(20000));

        QCOMPARE(described(terminal.settings()), before);
        QCOMPARE(tool.exitStatus(), QProcess::CrashExit);
        QCOMPARE(tool.exitCode(), signal);
    }

    // The port is the job's controlling terminal and the job is in the
    // background: setting the line up, flushing, writing with TOSTOP and
    // reading would each stop it. It ends with an error instead (reading a
    // terminal from the background is refused, or nobody answers) and leaves
    // the line as found.
    void background_job_on_its_own_terminal_ends() {
        Terminal terminal;
        QVERIFY(terminal.ready());
        const QByteArray before = described(terminal.settings());

        const Job job =
            background_job(terminal.path(), {"read", "--port", terminal.path(), "BF01"});
        QVERIFY2(job.ended.startsWith("exit ") && job.ended != "exit 0", qPrintable(job.ended));
        QVERIFY2(job.output.startsWith("mm-tool: "), job.output.constData());
        QCOMPARE(described(terminal.settings()), before);
    }

    // mm-tool collects with fakes that answer at once (a computer with one
    // SATA disk), except the ones named, which record their process id and
    // wait. The signal reaches mm-tool alone, as `kill` sends it. A handled
    // signal ends the tool's whole process group (the shell that runs
    // dmidecode and dmidecode under it); SIGKILL cannot be handled, and ends
    // the program mm-tool started itself (smartctl runs without a shell).
    void killed_mm_tool_ends_the_tool_it_started_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QStringList>("waiting");
        const QStringList all = {"dmidecode", "lsblk", "smartctl"};
        QTest::newRow("SIGINT") << SIGINT << all;
        QTest::newRow("SIGTERM") << SIGTERM << all;
        QTest::newRow("SIGHUP") << SIGHUP << all;
        QTest::newRow("SIGQUIT") << SIGQUIT << all;
        QTest::newRow("SIGTERM, smartctl") << SIGTERM << QStringList{"smartctl"};
        QTest::newRow("SIGKILL, smartctl") << SIGKILL << QStringList{"smartctl"};
    }
    void killed_mm_tool_ends_the_tool_it_started() {
        QFETCH(int, signal);
        QFETCH(QStringList, waiting);
        QTemporaryDir fakes;
        const QByteArray pid_file = QFile::encodeName(fakes.filePath("pid"));
        const QMap<QString, QByteArray> answers = {
            {"dmidecode", "echo Fake"},
            {"lsblk", "echo '{\"blockdevices\": [{\"name\": \"sda\", \"type\": \"disk\", "
                      "\"path\": \"/dev/sda\", \"tran\": \"sata\"}]}'"},
            {"smartctl", "echo 'Serial Number: S1'"},
        };
        for (auto a = answers.begin(); a != answers.end(); ++a) {
            QFile fake(fakes.filePath(a.key()));
            QVERIFY(fake.open(QIODevice::WriteOnly));
            fake.write("#!/bin/sh\n" + (waiting.contains(a.key())
                                            ? "echo $$ >'" + pid_file + ".new'\nmv '" + pid_file +
                                                  ".new' '" + pid_file + "'\nexec sleep 600\n"
                                            : a.value() + '\n'));
            fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", fakes.path() + ':' + environment.value("PATH"));
        tool.setProcessEnvironment(environment);
        start_mm_tool(tool, {"inventory"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pid_file), 20000);
        QFile recorded(pid_file);
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        const pid_t fake_tool = recorded.readAll().trimmed().toInt();
        QVERIFY(running(fake_tool));
        // A tool left behind by a failure here does not outlive the test.
        const auto left_behind = qScopeGuard([&] {
            if (running(fake_tool))
                ::kill(fake_tool, SIGKILL);
        });

        ::kill(pid_t(tool.processId()), signal);
        QVERIFY(tool.waitForFinished(20000));
        QCOMPARE(tool.exitCode(), signal);
        QTRY_VERIFY_WITH_TIMEOUT(!running(fake_tool), 5000);
    }
};

QTEST_GUILESS_MAIN(TestSignalFaults)
#include "test_signal_faults.moc"
