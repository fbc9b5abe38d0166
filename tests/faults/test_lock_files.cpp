// Lock files come from anyone: every local user may write into the lock
// folder. None of them stalls a check or keeps it from the module for good,
// however many there are; a live terminal program's own lock keeps it away
// under whatever name of the port it was taken, when its user could open
// the port, and whatever /proc shows of the program.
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

// The SVR4 name: the major number of the filesystem holding the node, the
// device's major and minor numbers.
QString svr4_lock_name(const QString& port) {
    struct stat st {};
    ::stat(QFile::encodeName(port).constData(), &st);
    return QString::asprintf("LK.%03u.%03u.%03u", major(st.st_dev), major(st.st_rdev),
                             minor(st.st_rdev));
}

// The pseudo-terminals bound into a folder, while it lives. Terminals are
// opened only through nodes of their own filesystem, so a copy would not do.
class BoundTerminals {
  public:
    explicit BoundTerminals(const QString& at) : at_(at) {
        bound_ = QDir().mkpath(at) && QProcess::execute("mount", {"--bind", "/dev/pts", at}) == 0;
    }
    ~BoundTerminals() {
        if (bound_)
            QProcess::execute("umount", {at_});
    }
    BoundTerminals(const BoundTerminals&) = delete;
    BoundTerminals& operator=(const BoundTerminals&) = delete;
    bool bound() const { return bound_; }

  private:
    QString at_;
    bool bound_ = false;
};

// A device folder of the test's own, laid out as udev lays out /dev: the
// emulator's terminal as pts/N, a link ttyACM0 to it, and links under
// serial/by-id and serial/by-path. The terminal is the test's own, so it
// may be given to nobody (0600, as a terminal nobody opened) and changed.
// The test runs in a mount namespace of its own (private-machine), where a
// bind is gone with the test.
class DeviceFolder {
  public:
    explicit DeviceFolder(const QString& pty)
        : node_(pty.mid(QString("/dev/").size())), terminals_(dir_.filePath("pts")) {
        const QByteArray terminal = QFile::encodeName(port());
        made_ = terminals_.bound() && ::chown(terminal.constData(), 65534, 65534) == 0 &&
                ::chmod(terminal.constData(), 0600) == 0 &&
                QDir(dir_.path()).mkpath("serial/by-id") &&
                QDir(dir_.path()).mkpath("serial/by-path") && QFile::link(node_, path("ttyACM0")) &&
                QFile::link("../../" + node_, path(BY_ID)) &&
                QFile::link("../../" + node_, path(BY_PATH));
    }
    bool made() const { return made_; }
    QString path(const QString& name) const { return dir_.filePath(name); }
    QString folder() const { return dir_.path(); }
    // The node of the port.
    QString port() const { return path(node_); }
    // Lock file names of the port, as terminal programs make them.
    QString lock_name(const QString& naming) const {
        if (naming == "by-id")
            return "LCK..serial_by-id_" + BY_ID.mid(QString("serial/by-id/").size());
        if (naming == "by-path")
            return "LCK..serial_by-path_" + BY_PATH.mid(QString("serial/by-path/").size());
        if (naming == "link")
            return "LCK..ttyACM0";
        if (naming == "svr4")
            return svr4_lock_name(port());
        return "LCK.." + QString(node_).replace('/', '_');
    }

  private:
    inline static const QString BY_ID = "serial/by-id/usb-MM_Check_Test_0001-if00-port0";
    inline static const QString BY_PATH = "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    QTemporaryDir dir_;
    QString node_;
    // Unbound before the folder is removed.
    BoundTerminals terminals_;
    bool made_ = false;
};

const QString WRITE_PID = R"(printf '%10d\n' "$2" > "$1")";

// A lock folder of the test's own, world-writable and sticky as /run/lock,
// in `base` (a tmpfs lists its newest files first).
class LockFolder {
  public:
    explicit LockFolder(const QString& base = QDir::tempPath())
        : dir_(base + "/mm-lock-test-XXXXXX") {
        made_ = ::chmod(QFile::encodeName(dir_.path()).constData(), 01777) == 0;
    }
    bool made() const { return made_; }
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }

  private:
    QTemporaryDir dir_;
    bool made_ = false;
};

// nobody listed among the members of dialout (gid 20) in /etc/group, while
// it lives: a copy bound over the file, in the test's own mount namespace.
class DialoutMember {
  public:
    DialoutMember() {
        QFile group("/etc/group");
        QFile copy(dir_.filePath("group"));
        if (!group.open(QIODevice::ReadOnly) || !copy.open(QIODevice::WriteOnly))
            return;
        for (QByteArray line : group.readAll().split('\n')) {
            if (line.startsWith("dialout:"))
                line += line.endsWith(':') ? "nobody" : ",nobody";
            copy.write(line + '\n');
        }
        copy.close();
        bound_ = QProcess::execute("mount", {"--bind", copy.fileName(), "/etc/group"}) == 0;
    }
    ~DialoutMember() {
        if (bound_)
            QProcess::execute("umount", {"/etc/group"});
    }
    DialoutMember(const DialoutMember&) = delete;
    DialoutMember& operator=(const DialoutMember&) = delete;
    bool bound() const { return bound_; }

  private:
    QTemporaryDir dir_;
    bool bound_ = false;
};

// What discovery and a lock made of the port, lock files and all.
struct Outcome {
    // Discovery took the port.
    bool found = false;
    // Why the lock refused the port; empty when it took it.
    QString busy;
    QStringList notes;
};

// Discovery through the device folder's ttyACM0, then a lock on the port's
// node, with the device folder and the lock folder the test's own.
Outcome check_port(const DeviceFolder& dev, const LockFolder& locks) {
    backend_mm::device_dir = dev.folder();
    backend_mm::uucp_lock_dir = locks.path();
    Outcome outcome;
    backend_mm::note = [&](const QString& text) { outcome.notes << text; };
    outcome.found = backend_mm::detail::define_mm_path_in(dev.folder() + '/', "tty\nttyACM0");
    try {
        const backend_mm::PortLock lock(dev.port(), 0);
    } catch (const backend_mm::PortBusy& e) {
        outcome.busy = QString::fromUtf8(e.what());
    }
    backend_mm::note = nullptr;
    return outcome;
}

// A terminal program of nobody's, `sleep 60`, once it runs as nobody.
qint64 started(Stranger& terminal) {
    const qint64 pid = terminal.process().processId();
    return QTest::qWaitFor([&] { return runs(pid, "sleep"); }) ? pid : 0;
}

const QString CANNOT_OPEN = "user 65534, whose process %1 it names, cannot open the port";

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
        QTest::newRow("live holder's lock under a by-path name")
            << "by-path" << WRITE_PID << Owner::holder << true << QString();
        QTest::newRow("live holder's lock under another link's name")
            << "link" << WRITE_PID << Owner::holder << true << QString();
        QTest::newRow("live holder's lock under the SVR4 name")
            << "svr4" << WRITE_PID << Owner::holder << true << QString();
    }

    // Each file is made by nobody in the lock folder, beside a terminal
    // program of nobody's that runs all along on a port nobody may use.
    // Discovery and a lock on the port honour the file only when it stands
    // for a live session of its owner; otherwise they go ahead and tell why
    // they passed it over.
    void lock_files_of_strangers() {
        QFETCH(QString, naming);
        QFETCH(QString, script);
        QFETCH(Owner, owner);
        QFETCH(bool, held);
        QFETCH(QString, why);

        QTemporaryDir work;
        Emulator emulator(work.filePath("log"), {});
        const DeviceFolder dev(emulator.path());
        QVERIFY(dev.made());
        const LockFolder locks;
        QVERIFY(locks.made());

        Stranger terminal({"sleep", "60"});
        std::optional<Zombie> zombie;
        qint64 pid = 1;
        if (owner == Owner::holder) {
            pid = started(terminal);
            QVERIFY(pid > 0);
        } else if (owner == Owner::ended) {
            pid = ended_process();
        } else if (owner == Owner::zombie) {
            zombie.emplace();
            QVERIFY(zombie->ended());
            pid = zombie->pid();
        }
        const QString name = dev.lock_name(naming);
        QVERIFY(run_as_nobody(locks.path(), script, name, QString::number(pid)));

        const Outcome outcome = check_port(dev, locks);

        QCOMPARE(outcome.found, !held);
        if (held) {
            QVERIFY2(outcome.busy.contains(locks.file(name)) &&
                         outcome.busy.contains(QString("process %1 (sleep)").arg(pid)),
                     qPrintable(outcome.busy));
        } else {
            QCOMPARE(outcome.busy, QString());
            QCOMPARE(backend_mm::mm_path, dev.path("ttyACM0"));
            const QString reason = why.replace("%1", QString::number(pid));
            QCOMPARE(
                outcome.notes,
                QStringList{QString("lock file %1 ignored: %2").arg(locks.file(name), reason)});
        }
    }

    void flooded_lock_folder_data() {
        QTest::addColumn<int>("strangers");
        QTest::addColumn<bool>("holder");
        for (const int strangers : {0, 1100, 100000}) {
            QTest::addRow("%d strangers' files beside a holder's lock", strangers)
                << strangers << true;
            QTest::addRow("%d strangers' files alone", strangers) << strangers << false;
        }
    }

    // Nobody fills the lock folder (a tmpfs, which lists its newest files
    // first, so the holder's lock comes after every stranger's): the port is
    // left alone while its holder's lock is there, and checked when it is
    // not, however many files lie beside it, and not one of them is told of.
    void flooded_lock_folder() {
        QFETCH(int, strangers);
        QFETCH(bool, holder);

        QTemporaryDir work;
        Emulator emulator(work.filePath("log"), {});
        const DeviceFolder dev(emulator.path());
        QVERIFY(dev.made());
        const LockFolder locks("/dev/shm");
        QVERIFY(locks.made());
        Stranger terminal({"sleep", "60"});
        const qint64 pid = started(terminal);
        QVERIFY(pid > 0);
        const QString name = dev.lock_name("own");
        if (holder)
            QVERIFY(run_as_nobody(locks.path(), WRITE_PID, name, QString::number(pid)));
        QVERIFY(run_as_nobody(locks.path(), R"(seq -f 'LCK..ttyUSB%.0f' "$2" | xargs -r touch)", {},
                              QString::number(strangers)));
        QCOMPARE(QDir(locks.path()).count(), uint(strangers + holder + 2));

        const Outcome outcome = check_port(dev, locks);

        QCOMPARE(outcome.found, !holder);
        QCOMPARE(outcome.busy.contains(locks.file(name)), holder);
        QCOMPARE(outcome.notes, QStringList());
        QCOMPARE(emulator.pieces().isEmpty(), holder);
    }

    void holder_could_open_the_port_data() {
        QTest::addColumn<QString>("node_owner");
        QTest::addColumn<int>("mode");
        // setfacl's entries added to the node's access list; empty: none.
        QTest::addColumn<QString>("acl");
        // Whether root wrote the lock file; else nobody, the holder, did.
        QTest::addColumn<bool>("roots_file");
        // Whether /etc/group lists nobody among dialout's members.
        QTest::addColumn<bool>("in_dialout");
        QTest::addColumn<bool>("held");

        QTest::newRow("nobody's own terminal")
            << "65534:65534" << 0600 << "" << false << false << true;
        QTest::newRow("owner nobody may only read, though the group may write")
            << "65534:65534" << 0460 << "" << false << false << false;
        QTest::newRow("root's port") << "0:0" << 0600 << "" << false << false << false;
        QTest::newRow("group nogroup may read and write")
            << "0:65534" << 0660 << "" << false << false << true;
        QTest::newRow("group nogroup may only read")
            << "0:65534" << 0640 << "" << false << false << false;
        QTest::newRow("everyone may read and write")
            << "0:0" << 0666 << "" << false << false << true;
        QTest::newRow("access list: nobody may read and write")
            << "0:0" << 0600 << "u:nobody:rw" << false << false << true;
        QTest::newRow("access list: nobody's entry masked to reading")
            << "0:0" << 0600 << "u:nobody:rw,m::r" << false << false << false;
        QTest::newRow("access list: group nogroup may read and write")
            << "0:0" << 0600 << "g:nogroup:rw" << false << false << true;
        QTest::newRow("access list: another user may read and write")
            << "0:0" << 0600 << "u:daemon:rw" << false << false << false;
        QTest::newRow("root's file for nobody's process, root's port")
            << "0:0" << 0600 << "" << true << false << false;
        QTest::newRow("root's file for nobody's process, nobody's port")
            << "65534:65534" << 0600 << "" << true << false << true;
        QTest::newRow("group dialout, nobody a member by /etc/group")
            << "0:20" << 0660 << "" << false << true << true;
        QTest::newRow("group dialout, nobody no member")
            << "0:20" << 0660 << "" << false << false << false;
    }

    // A live terminal program of nobody's holds the port through its own
    // lock file; it counts only when nobody could open the port to read and
    // write, as the kernel would decide from the node's owner, group, mode
    // and access list (logind's uaccess adds a user's entry). Anyone else's
    // lock would keep every check off a port its writer cannot even use.
    // The port is a node of its own (of /dev/null's device: terminals keep
    // no access list), looked at, never opened.
    void holder_could_open_the_port() {
        QFETCH(QString, node_owner);
        QFETCH(int, mode);
        QFETCH(QString, acl);
        QFETCH(bool, roots_file);
        QFETCH(bool, in_dialout);
        QFETCH(bool, held);

        std::optional<DialoutMember> member;
        if (in_dialout) {
            member.emplace();
            QVERIFY(member->bound());
        }
        QTemporaryDir dev;
        const QString port = dev.filePath("ttyACM0");
        const QByteArray node = QFile::encodeName(port);
        const QStringList owner = node_owner.split(':');
        QVERIFY(::mknod(node.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0);
        QVERIFY(::chown(node.constData(), owner[0].toUInt(), owner[1].toUInt()) == 0);
        QVERIFY(::chmod(node.constData(), mode_t(mode)) == 0);
        if (!acl.isEmpty())
            QCOMPARE(QProcess::execute("setfacl", {"-m", acl, port}), 0);
        const LockFolder locks;
        QVERIFY(locks.made());
        Stranger terminal({"sleep", "60"});
        const qint64 pid = started(terminal);
        QVERIFY(pid > 0);
        const QString name = "LCK..ttyACM0";
        if (roots_file) {
            QFile file(locks.file(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QString("%1\n").arg(pid, 10).toLatin1());
        } else {
            QVERIFY(run_as_nobody(locks.path(), WRITE_PID, name, QString::number(pid)));
        }
        backend_mm::device_dir = dev.path();
        backend_mm::uucp_lock_dir = locks.path();
        QStringList notes;
        backend_mm::note = [&](const QString& text) { notes << text; };

        const QString holder = backend_mm::uucp_holder(port);

        if (held) {
            QCOMPARE(holder,
                     QString("process %1 (sleep), through %2").arg(pid).arg(locks.file(name)));
            QCOMPARE(notes, QStringList());
        } else {
            QCOMPARE(holder, QString());
            QCOMPARE(notes, QStringList{QString("lock file %1 ignored: %2")
                                            .arg(locks.file(name), CANNOT_OPEN.arg(pid))});
        }
    }

    void holder_hidden_by_proc_data() {
        QTest::addColumn<bool>("holder_lives");
        QTest::newRow("holder lives") << true;
        QTest::newRow("holder has ended") << false;
    }

    // mm-tool as the daily service runs it: /proc shows it no other user's
    // process (hidepid=invisible, as ProtectProc=invisible does), it has no
    // CAP_KILL or CAP_SYS_PTRACE, and its group is adm. A terminal program of
    // nobody's on the port (nobody's pseudo-terminal) is still seen through
    // its lock file, and the module gets no byte; once it has ended, the
    // check runs.
    void holder_hidden_by_proc() {
        QFETCH(bool, holder_lives);

        QTemporaryDir work;
        Emulator emulator(work.filePath("log"), {});
        const QString port = emulator.path();
        // nobody's, and the adm group's, which the check runs in.
        const QByteArray pty = QFile::encodeName(port);
        QVERIFY(::chown(pty.constData(), 65534, 4) == 0);
        QVERIFY(::chmod(pty.constData(), 0660) == 0);
        const LockFolder locks;
        QVERIFY(locks.made());
        Stranger terminal({"sleep", "60"});
        const qint64 pid = started(terminal);
        QVERIFY(pid > 0);
        const QString name = "LCK.." + port.mid(QString("/dev/").size()).replace('/', '_');
        QVERIFY(run_as_nobody(locks.path(), WRITE_PID, name, QString::number(pid)));
        if (!holder_lives) {
            terminal.process().kill();
            terminal.process().waitForFinished();
        }

        QProcess tool;
        tool.start(MM_PRIVATE_MACHINE,
                   {"--lock-dir", locks.path(), "--hide-processes", "--", "setpriv", "--regid=adm",
                    "--clear-groups", "--inh-caps=-all",
                    "--bounding-set=-all,+sys_rawio,+sys_admin", MM_TOOL, "read", "--json",
                    "--port", port, "BF01"});
        QVERIFY(tool.waitForFinished(30000));
        const QByteArray out = tool.readAllStandardOutput();

        if (holder_lives) {
            QCOMPARE(tool.exitCode(), 2);
            QVERIFY2(
                out.contains("\"module_busy\"") &&
                    out.contains(
                        QString("process %1, through /run/lock/%2").arg(pid).arg(name).toUtf8()),
                out.constData());
            QCOMPARE(emulator.pieces(), QStringList());
        } else {
            QVERIFY2(!out.contains("\"module_busy\""), out.constData());
            QVERIFY(!emulator.pieces().isEmpty());
        }
    }
};

QTEST_MAIN(TestLockFiles)
#include "test_lock_files.moc"
