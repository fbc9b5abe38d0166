// Lock files come from anyone: every local user may write into the lock
// folder. None of them stalls a check or keeps it from the module for good;
// a live terminal program's own lock keeps it away under whatever name of
// the port it was taken.
#include "link/backend_mm.h"

#include "support/emulator.h"
#include "support/processes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A program run as user nobody, ended with the test.
class Stranger {
  public:
    explicit Stranger(const QStringList& command, const QString& folder = {}) {
        process_.setWorkingDirectory(folder);
        process_.start("setpriv",
                       QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups"} +
                           command);
        process_.waitForStarted();
    }
    ~Stranger() {
        process_.kill();
        process_.waitForFinished();
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

    QProcess& process() { return process_; }

  private:
    QProcess process_;
};

// Runs `script` as nobody in `folder`, with "$1" and "$2" given.
bool run_as_nobody(const QString& folder, const QString& script, const QString& one,
                   const QString& two) {
    Stranger shell({"sh", "-c", script, "sh", one, two}, folder);
    return shell.process().waitForFinished(-1) && shell.process().exitCode() == 0;
}

// A zombie of user nobody: its parent lives on and never reaps it. The child
// ends a while after the shell has become the parent that never reaps (a
// child that ended before, the shell could still reap).
class Zombie {
  public:
    Zombie() : parent_({"sh", "-c", "sleep 1 & echo $!; exec sleep 60"}) {
        parent_.process().waitForReadyRead(-1);
        pid_ = parent_.process().readLine().trimmed().toLongLong();
        ended_ = QTest::qWaitFor([this] { return !running(pid_t(pid_)); });
    }
    qint64 pid() const { return pid_; }
    // Whether it has ended and stays unreaped.
    bool ended() const { return ended_; }

  private:
    Stranger parent_;
    qint64 pid_ = 0;
    bool ended_ = false;
};

// Whether process `pid` runs `program` (and so has left setpriv, as nobody).
bool runs(qint64 pid, const QByteArray& program) {
    QFile comm(QString("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == program;
}

// The id of a process that has ended and been reaped.
qint64 ended_process() {
    QProcess ended;
    ended.start("true");
    ended.waitForStarted();
    const qint64 pid = ended.processId();
    ended.waitForFinished();
    return pid;
}

// A link /dev/serial/by-id/NAME to `target`, as udev makes for a USB adapter;
// removed with the folders it needed.
class ByIdLink {
  public:
    ByIdLink(const QString& name, const QString& target) : path_("/dev/serial/by-id/" + name) {
        for (const QString folder : {"/dev/serial", "/dev/serial/by-id"})
            if (QDir().mkdir(folder))
                made_.prepend(folder);
        QFile::link(target, path_);
    }
    ~ByIdLink() {
        QFile::remove(path_);
        for (const QString& folder : made_)
            QDir().rmdir(folder);
    }
    ByIdLink(const ByIdLink&) = delete;
    ByIdLink& operator=(const ByIdLink&) = delete;

  private:
    QString path_;
    QStringList made_;
};

// The name a terminal program on /dev/pts/N gives its lock file.
QString own_lock_name(const QString& port) {
    return "LCK.." + port.mid(5).replace('/', '_');
}

// The SVR4 name: the major number of the filesystem holding the node, the
// device's major and minor numbers.
QString svr4_lock_name(const QString& port) {
    struct stat st {};
    ::stat(QFile::encodeName(port).constData(), &st);
    return QString::asprintf("LK.%03u.%03u.%03u", major(st.st_dev), major(st.st_rdev),
                             minor(st.st_rdev));
}

const QString WRITE_PID = R"(printf '%10d\n' "$2" > "$1")";

} // namespace

// Whose process id a lock file holds.
enum class Owner { holder, ended, zombie, init };
Q_DECLARE_METATYPE(Owner)

class TestLockFiles : public QObject {
    Q_OBJECT

  private slots:
    void init() { backend_mm::reset(); }
    void cleanup() { backend_mm::reset(); }

    void lock_files_of_strangers_data() {
        QTest::addColumn<QString>("naming");
        QTest::addColumn<QString>("script");
        QTest::addColumn<Owner>("owner");
        QTest::addColumn<bool>("held");
        // The reason told, "%1" standing for the process id.
        QTest::addColumn<QString>("why");

        QTest::newRow("FIFO") << "own"
                              << R"(mkfifo "$1")" << Owner::holder << false
                              << "it is a FIFO, not a regular file";
        QTest::newRow("symbolic link to a FIFO")
            << "own"
            << R"(mkfifo fifo && ln -s fifo "$1")" << Owner::holder << false
            << "it is a symbolic link";
        QTest::newRow("directory")
            << "own"
            << R"(mkdir "$1")" << Owner::holder << false << "it is a directory, not a regular file";
        QTest::newRow("1 MiB file")
            << "own"
            << R"({ printf '%10d\n' "$2"; head -c 1048576 /dev/zero; } > "$1")" << Owner::holder
            << false << "it is larger than 128 bytes";
        QTest::newRow("garbage") << "own"
                                 << R"(printf 'minicom\001\377\n' > "$1")" << Owner::holder << false
                                 << "it holds no process id";
        QTest::newRow("pid of an ended process")
            << "own" << WRITE_PID << Owner::ended << false << "process %1 has ended";
        QTest::newRow("pid of a zombie")
            << "own" << WRITE_PID << Owner::zombie << false << "process %1 has ended (a zombie)";
        QTest::newRow("pid 1 in a file of nobody")
            << "own" << WRITE_PID << Owner::init << false
            << "it belongs to user 65534, neither root nor the user of process %1";
        QTest::newRow("live holder's own lock")
            << "own" << WRITE_PID << Owner::holder << true << QString();
        QTest::newRow("live holder's own lock, binary")
            << "own"
            << R"sh(p=$2; printf "$(printf '\\%o\\%o\\%o\\%o' $((p % 256)) $((p / 256 % 256)) \
                   $((p / 65536 % 256)) $((p / 16777216)))" > "$1")sh"
            << Owner::holder << true << QString();
        QTest::newRow("live holder's lock under a by-id name")
            << "by-id" << WRITE_PID << Owner::holder << true << QString();
        QTest::newRow("live holder's lock under the SVR4 name")
            << "svr4" << WRITE_PID << Owner::holder << true << QString();
    }

    // Each file is made by nobody in the lock folder, beside a terminal
    // program of nobody's that runs all along. Discovery and a lock on the
    // port honour the file only when it stands for a live session of its
    // owner; otherwise they go ahead and tell why they passed it over.
    void lock_files_of_strangers() {
        QFETCH(QString, naming);
        QFETCH(QString, script);
        QFETCH(Owner, owner);
        QFETCH(bool, held);
        QFETCH(QString, why);

        QTemporaryDir work;
        Emulator emulator(work.filePath("log"), {});
        const QString port = emulator.path();
        QTemporaryDir dev;
        QVERIFY(QFile::link(port, dev.filePath("ttyACM0")));
        // World-writable and sticky, as /run/lock.
        QTemporaryDir lock_dir;
        QVERIFY(::chmod(QFile::encodeName(lock_dir.path()).constData(), 01777) == 0);

        Stranger terminal({"sleep", "60"});
        std::optional<Zombie> zombie;
        qint64 pid = 1;
        if (owner == Owner::holder) {
            pid = terminal.process().processId();
            QVERIFY(QTest::qWaitFor([&] { return runs(pid, "sleep"); }));
        } else if (owner == Owner::ended) {
            pid = ended_process();
        } else if (owner == Owner::zombie) {
            zombie.emplace();
            QVERIFY(zombie->ended());
            pid = zombie->pid();
        }

        const QString by_id = QString("usb-MM_Check_Test_%1-if00-port0").arg(getpid());
        std::optional<ByIdLink> link;
        QString name = own_lock_name(port);
        if (naming == "by-id") {
            link.emplace(by_id, port);
            name = "LCK..serial_by-id_" + by_id;
        } else if (naming == "svr4") {
            name = svr4_lock_name(port);
        }
        QVERIFY(run_as_nobody(lock_dir.path(), script, name, QString::number(pid)));
        const QString lock_file = lock_dir.filePath(name);

        backend_mm::uucp_lock_dir = lock_dir.path();
        QStringList notes;
        backend_mm::note = [&](const QString& text) { notes << text; };
        const bool found = backend_mm::detail::define_mm_path_in(dev.path() + '/', "tty\nttyACM0");
        QString busy;
        try {
            const backend_mm::PortLock lock(port, 0);
        } catch (const backend_mm::PortBusy& e) {
            busy = QString::fromUtf8(e.what());
        }

        QCOMPARE(found, !held);
        if (held) {
            QVERIFY2(busy.contains(lock_file) &&
                         busy.contains(QString("process %1 (sleep)").arg(pid)),
                     qPrintable(busy));
        } else {
            QCOMPARE(busy, QString());
            QCOMPARE(backend_mm::mm_path, dev.filePath("ttyACM0"));
            const QString reason = why.replace("%1", QString::number(pid));
            QCOMPARE(notes,
                     QStringList{QString("lock file %1 ignored: %2").arg(lock_file, reason)});
        }
    }
};

QTEST_MAIN(TestLockFiles)
#include "test_lock_files.moc"
