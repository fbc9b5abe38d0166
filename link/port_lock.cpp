#include "link/port_lock.h"

#include "common/files.h"
#include "link/port_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace backend_mm {

double lock_timeout = -1;
LockWait lock_waiting;
QString uucp_lock_dir = QStringLiteral("/run/lock");
QString device_dir = QStringLiteral("/dev");
Note note;

namespace {

using Clock = std::chrono::steady_clock;

// "process 1234 (mm-tool)", or the id alone when its name cannot be read.
QString describe_process(pid_t pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    const QString name =
        comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
    return name.isEmpty() ? QStringLiteral("process %1").arg(pid)
                          : QStringLiteral("process %1 (%2)").arg(pid).arg(name);
}

// The process holding the flock on the node behind `fd`, from /proc/locks;
// empty when it cannot be known (another PID namespace, say).
QString flock_holder(int fd) {
    struct stat st {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (::fstat(fd, &st) != 0 || !locks.open(QIODevice::ReadOnly))
        return {};
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:7 0 EOF"; waiting requests carry "->".
    const QString node = QStringLiteral("%1:%2:%3")
                             .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(st.st_ino);
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 6 && words.at(1) == "FLOCK" && words.at(5) == node.toLatin1()) {
            const pid_t pid = words.at(4).toInt();
            if (pid > 0)
                return describe_process(pid);
        }
    }
    return {};
}

// UUCP lock files. The lock folder is writable by every user, so what lies
// there is read as a stranger's data: only the port's own names are looked
// up (a folder anyone can fill is never listed), nothing is followed or
// waited for, and every size is bounded.

// A lock file holds a process id: ten digits and a line feed, or four binary
// bytes; some programs add their name and user.
constexpr qint64 MAX_LOCK_FILE = 128;
// State and Uid come within the first few hundred bytes of /proc/PID/status.
constexpr qsizetype MAX_PROCESS_STATUS = 1024;
// A device folder is root's and holds a few hundred nodes and links; a
// folder beyond this is not read to its end.
constexpr int MAX_DEVICE_ENTRIES = 8192;
// A device's access list holds a few entries (logind's uaccess adds one).
constexpr size_t MAX_ACL = 4096;

// Tells each text once: discovery, the lock and a check look at the same
// files of one port again.
void tell_once(const QString& text) {
    static std::mutex mutex;
    static QSet<QString> told;
    const std::lock_guard guard(mutex);
    if (note && !told.contains(text)) {
        told.insert(text);
        note(text);
    }
}

// A folder only root fills: in a folder others may write, a stranger's link
// could lead a lookup into a filesystem that never answers.
bool is_roots_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// The paths under which a device folder reaches the port: its links and
// nodes of the same device (a node bound over a file). For the SVR4 names,
// the filesystem of each such node is added to `filesystems`.
QStringList names_in(const QString& folder, const struct stat& port, QSet<dev_t>& filesystems) {
    Fd fd(::open(QFile::encodeName(folder).constData(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !is_roots_folder(fd.get()))
        return {};
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd.get()), ::closedir);
    if (!entries)
        return {};
    // The stream owns the descriptor from now on.
    const int at = fd.release();
    QStringList paths;
    for (int count = 0; count < MAX_DEVICE_ENTRIES; ++count) {
        const dirent* entry = ::readdir(entries.get());
        if (!entry)
            break;
        // A node is looked at as it is; a link, at what it leads to.
        struct stat node {};
        if (::fstatat(at, entry->d_name, &node, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool is_node = S_ISCHR(node.st_mode);
        if (!is_node && (!S_ISLNK(node.st_mode) || ::fstatat(at, entry->d_name, &node, 0) != 0))
            continue;
        if (!S_ISCHR(node.st_mode) || node.st_rdev != port.st_rdev)
            continue;
        paths << folder + u'/' + QFile::decodeName(entry->d_name);
        if (is_node)
            filesystems.insert(node.st_dev);
    }
    return paths;
}

// The SVR4 lock file name of a device: the major number of the filesystem
// holding its node, then its own major and minor numbers.
QByteArray svr4_name(dev_t filesystem, const struct stat& port) {
    return QStringLiteral("LK.%1.%2.%3")
        .arg(major(filesystem), 3, 10, QLatin1Char('0'))
        .arg(major(port.st_rdev), 3, 10, QLatin1Char('0'))
        .arg(minor(port.st_rdev), 3, 10, QLatin1Char('0'))
        .toLatin1();
}

// Every lock file name a program may have taken the port `path` under:
// "LCK.." and the path after the device folder with each "/" as "_", for
// the path as given, the node it leads to and each link to it in the
// device folder and in serial/by-id and serial/by-path; and the SVR4 name
// of each node of the device.
QList<QByteArray> lock_names(const QString& path, const struct stat& port) {
    const QString folder = QDir::cleanPath(device_dir);
    QSet<dev_t> filesystems{port.st_dev};
    QStringList paths{QDir::cleanPath(QFileInfo(path).absoluteFilePath()),
                      QFileInfo(path).canonicalFilePath()};
    for (const QString& links : {folder, folder + "/serial/by-id", folder + "/serial/by-path"})
        paths << names_in(links, port, filesystems);
    QList<QByteArray> names;
    const QString prefix = folder + u'/';
    for (const QString& each : std::as_const(paths))
        if (each.startsWith(prefix))
            names << "LCK.." + QFile::encodeName(each.mid(prefix.size())).replace('/', '_');
    for (const dev_t filesystem : std::as_const(filesystems))
        names << svr4_name(filesystem, port);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

QString file_kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("a special file");
}

// A lock file's bytes and owner, or why it cannot be one; `absent` when
// there is no file of that name.
struct LockFile {
    bool absent = false;
    QByteArray content;
    uid_t owner = 0;
    QString unusable;
};

// Opens without following a link and without waiting for a FIFO's writer,
// and reads only a regular file of a lock file's size.
LockFile read_lock_file(int folder, const char* name) {
    const Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ENAMETOOLONG)
            return {true, {}, 0, {}};
        return {false,
                {},
                0,
                error == ELOOP ? QStringLiteral("it is a symbolic link")
                               : QStringLiteral("it cannot be opened: %1")
                                     .arg(QString::fromLocal8Bit(std::strerror(error)))};
    }
    LockFile file;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        file.unusable = QStringLiteral("it cannot be examined");
    else if (!S_ISREG(st.st_mode))
        file.unusable = QStringLiteral("it is %1, not a regular file").arg(file_kind(st.st_mode));
    else if (st.st_size > MAX_LOCK_FILE)
        file.unusable = QStringLiteral("it is larger than %1 bytes").arg(MAX_LOCK_FILE);
    else if (const auto content = files::read_up_to(fd.get(), MAX_LOCK_FILE))
        file = {false, *content, st.st_uid, {}};
    else
        file.unusable = QStringLiteral("it cannot be read");
    return file;
}

// No process id is above the kernel's ceiling (PID_MAX_LIMIT, 2^22).
constexpr qint64 MAX_PID = 4 * 1024 * 1024;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The process id of a lock file as terminal programs read it: decimal text
// after blanks, ended by a blank, a line feed or the end; else four bytes of
// the old binary form (a real id's high byte is zero, so it never reads as
// text); 0 when there is none.
pid_t lock_pid(const QByteArray& content) {
    qsizetype at = 0;
    while (at < content.size() && is_blank(content.at(at)))
        ++at;
    const qsizetype digits = at;
    while (at < content.size() && content.at(at) >= '0' && content.at(at) <= '9' &&
           at - digits < 10)
        ++at;
    const bool ended = at == content.size() || is_blank(content.at(at)) || content.at(at) == '\n';
    qint64 pid = 0;
    if (at > digits && ended) {
        pid = content.mid(digits, at - digits).toLongLong();
    } else if (content.size() == int(sizeof(qint32))) {
        qint32 binary = 0;
        std::memcpy(&binary, content.constData(), sizeof binary);
        pid = binary;
    }
    return pid > 0 && pid <= MAX_PID ? pid_t(pid) : 0;
}

// What /proc says of a live process: its state letter ('Z' for a zombie) and
// its real, effective, saved and filesystem user ids. Empty when /proc does
// not show it: another user's process is hidden under hidepid and in a
// sandbox (ProtectProc=invisible), and that is no sign of its end.
struct ProcessState {
    char state = 0;
    QList<uint> uids;
};

std::optional<ProcessState> process_state(pid_t pid) {
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/status";
    const Fd fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const std::optional<QByteArray> status =
        fd.valid() ? files::read_up_to(fd.get(), MAX_PROCESS_STATUS) : std::nullopt;
    if (!status)
        return std::nullopt;
    // The name on the first line is escaped, so every line is the kernel's own.
    ProcessState process;
    for (const QByteArray& line : status->split('\n')) {
        const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed();
        if (line.startsWith("State:") && !value.isEmpty())
            process.state = value.at(0);
        else if (line.startsWith("Uid:"))
            for (const QByteArray& id : value.simplified().split(' ')) {
                bool number = false;
                const uint uid = id.toUInt(&number);
                if (number)
                    process.uids.append(uid);
            }
    }
    if (process.state == 0 || process.uids.size() != 4)
        return std::nullopt;
    return process;
}

// Whether process `pid` exists. A signal 0 tells without /proc: EPERM is a
// process this one may not signal, ESRCH none at all.
bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The groups of user `uid`: the primary one and those /etc/group (or the
// system's user database) lists; empty for a user it does not know.
QList<gid_t> groups_of(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    // Asked once for the number, then for the groups.
    int count = 0;
    ::getgrouplist(found->pw_name, found->pw_gid, nullptr, &count);
    std::vector<gid_t> groups(size_t(std::clamp(count, 1, int(NGROUPS_MAX))));
    count = int(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0)
        return QList<gid_t>(groups.begin(), groups.begin() + count);
    return {found->pw_gid};
}

// A POSIX access list as the kernel stores it in system.posix_acl_access:
// a version (2), then entries of a tag, permission bits and an id, little
// endian.
struct AclEntry {
    quint16 tag;
    quint16 perm;
    quint32 id;
};
// The tags looked at; the owner's and everyone's entries repeat the mode.
constexpr quint16 ACL_USER = 0x02, ACL_GROUP_OBJ = 0x04, ACL_GROUP = 0x08, ACL_MASK = 0x10;
constexpr quint16 READ_WRITE = 06;

QList<AclEntry> access_list(const QString& path) {
    std::array<char, MAX_ACL> bytes{};
    const ssize_t size = ::getxattr(QFile::encodeName(path).constData(), "system.posix_acl_access",
                                    bytes.data(), bytes.size());
    const auto number = [&](size_t at, int width) {
        quint32 value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | uchar(bytes[at + size_t(i)]);
        return value;
    };
    if (size < 4 || (size - 4) % 8 != 0 || number(0, 4) != 2)
        return {};
    QList<AclEntry> entries;
    for (size_t at = 4; at < size_t(size); at += 8)
        entries.append({quint16(number(at, 2)), quint16(number(at + 2, 2)), number(at + 4, 4)});
    return entries;
}

// Whether user `uid` could open the device node `path` (of `port`) to read
// and write, as the kernel decides: the owner by the owner's bits; else a
// named user of the access list; else the node's group and the list's named
// groups, any of the user's groups that grants; else everyone's bits.
bool could_open(uid_t uid, const QString& path, const struct stat& port) {
    if (uid == 0)
        return true;
    const auto grants = [](uint bits) { return (bits & READ_WRITE) == READ_WRITE; };
    if (uid == port.st_uid)
        return grants(port.st_mode >> 6);
    const QList<AclEntry> acl = access_list(path);
    uint mask = 07;
    for (const AclEntry& entry : acl)
        if (entry.tag == ACL_MASK)
            mask = entry.perm;
    for (const AclEntry& entry : acl)
        if (entry.tag == ACL_USER && entry.id == uid)
            return grants(entry.perm & mask);
    const QList<gid_t> groups = groups_of(uid);
    bool in_a_group = false;
    bool granted = false;
    const auto group_entry = [&](gid_t gid, uint bits) {
        if (groups.contains(gid)) {
            in_a_group = true;
            granted = granted || grants(bits);
        }
    };
    if (acl.isEmpty())
        group_entry(port.st_gid, port.st_mode >> 3);
    for (const AclEntry& entry : acl) {
        if (entry.tag == ACL_GROUP_OBJ)
            group_entry(port.st_gid, entry.perm & mask);
        else if (entry.tag == ACL_GROUP)
            group_entry(entry.id, entry.perm & mask);
    }
    return in_a_group ? granted : grants(port.st_mode);
}

// Why a lock file of these bytes and this owner does not stand for a
// session on the port `path`, or empty when it does. A file stands when its
// process lives, the file is root's or that process's user's (anyone can
// write a file that names another user's process), and that user could open
// the port (anyone can write a file for a port they may not use). When /proc
// hides the process, its user is taken to be the file's owner.
QString why_not_held(const LockFile& file, pid_t pid, const QString& path,
                     const struct stat& port) {
    if (pid <= 0)
        return QStringLiteral("it holds no process id");
    if (!process_exists(pid))
        return QStringLiteral("process %1 has ended").arg(pid);
    uid_t user = file.owner;
    if (const std::optional<ProcessState> process = process_state(pid)) {
        if (process->state == 'Z' || process->state == 'X')
            return QStringLiteral("process %1 has ended (a zombie)").arg(pid);
        if (file.owner != 0 && !process->uids.contains(file.owner))
            return QStringLiteral("it belongs to user %1, neither root nor the user of process %2")
                .arg(file.owner)
                .arg(pid);
        // Opening a device goes by the filesystem user id.
        if (file.owner == 0)
            user = process->uids.at(3);
    }
    if (!could_open(user, path, port))
        return QStringLiteral("user %1, whose process %2 it names, cannot open the port")
            .arg(user)
            .arg(pid);
    return {};
}

// The holder of the port through the lock file `name` in `folder`, or empty
// when there is no such file or it means nothing (and the caller is told why).
QString lock_file_holder(int folder, const QByteArray& name, const QString& port_path,
                         const struct stat& port) {
    const LockFile file = read_lock_file(folder, name.constData());
    if (file.absent)
        return {};
    const QString path = uucp_lock_dir + u'/' + QFile::decodeName(name);
    const pid_t pid = file.unusable.isEmpty() ? lock_pid(file.content) : 0;
    const QString why =
        file.unusable.isEmpty() ? why_not_held(file, pid, port_path, port) : file.unusable;
    if (why.isEmpty())
        return QStringLiteral("%1, through %2").arg(describe_process(pid), path);
    tell_once(QStringLiteral("lock file %1 ignored: %2").arg(path, why));
    return {};
}

// Waiting for the lock in turn. The kernel queues blocking flock requests
// and serves them as they came; a loop of tries lets whoever tries at the
// moment of release go first, and a waiter may lose again and again. So
// the wait is one blocking flock, made on a thread of its own while the
// caller keeps telling lock_waiting, and interrupted at the deadline.

// Ignored by default and sent by nothing else to these programs (they own
// no socket), so a handler of it disturbs nothing.
constexpr int WAKE = SIGURG;

void on_wake(int) {}

// A handler of WAKE while any wait goes on: an ignored signal would not
// interrupt flock. Without SA_RESTART, so flock ends with EINTR. The action
// found before comes back after the last wait.
class WakeHandler {
  public:
    WakeHandler() {
        const std::lock_guard guard(mutex_);
        if (users_++ > 0)
            return;
        struct sigaction action {};
        action.sa_handler = on_wake;
        sigemptyset(&action.sa_mask);
        sigaction(WAKE, &action, &previous_);
    }
    ~WakeHandler() {
        const std::lock_guard guard(mutex_);
        if (--users_ == 0)
            sigaction(WAKE, &previous_, nullptr);
    }
    WakeHandler(const WakeHandler&) = delete;
    WakeHandler& operator=(const WakeHandler&) = delete;

  private:
    static inline std::mutex mutex_;
    static inline int users_ = 0;
    static inline struct sigaction previous_ {};
};

// A blocking flock on `fd`, made by a thread that only WAKE reaches: another
// signal would interrupt it, and the request made again would go to the end
// of the queue.
class LockRequest {
  public:
    explicit LockRequest(int fd) {
        sigset_t all;
        sigfillset(&all);
        const detail::SignalsBlocked blocked(all);
        thread_ = std::thread([this, fd] { run(fd); });
    }
    ~LockRequest() {
        if (thread_.joinable())
            finish();
    }
    LockRequest(const LockRequest&) = delete;
    LockRequest& operator=(const LockRequest&) = delete;

    // Whether the request has ended by `until`.
    bool ended_by(Clock::time_point until) {
        std::unique_lock lock(mutex_);
        return ended_.wait_until(lock, until, [this] { return done_; });
    }

    // Ends the request, interrupting it when it still waits: 0 when the lock
    // was taken, EINTR when it was not, else the error of flock.
    int finish() {
        cancelled_ = true;
        {
            std::unique_lock lock(mutex_);
            // A signal that comes before flock has begun interrupts nothing:
            // it is sent again until the request has ended.
            while (!done_) {
                pthread_kill(thread_.native_handle(), WAKE);
                ended_.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
        thread_.join();
        return error_;
    }

  private:
    void run(int fd) {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, WAKE);
        pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
        int error = 0;
        // Interrupted but not ended (a WAKE of someone else's): asked again.
        do
            error = ::flock(fd, LOCK_EX) == 0 ? 0 : errno;
        while (error == EINTR && !cancelled_);
        const std::lock_guard lock(mutex_);
        error_ = error;
        done_ = true;
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    int error_ = 0;
    std::atomic<bool> cancelled_ = false;
    std::thread thread_;
};

// How often lock_waiting is told while a wait goes on.
constexpr auto WAIT_TICK = std::chrono::milliseconds(20);

// Takes the lock on `fd` within `wait_s` seconds (negative: no limit);
// false when the time passed with the port still locked.
bool take_lock(int fd, const QString& path, double wait_s) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        fail("Cannot lock", path, errno);
    if (wait_s == 0)
        return false;
    // No limit is a deadline that never comes.
    const Clock::time_point deadline =
        wait_s < 0 ? Clock::time_point::max()
                   : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(wait_s));
    const WakeHandler wake;
    LockRequest request(fd);
    const QString holder = lock_waiting ? flock_holder(fd) : QString();
    for (;;) {
        if (lock_waiting)
            lock_waiting(path, holder);
        if (request.ended_by(std::min(Clock::now() + WAIT_TICK, deadline)) ||
            Clock::now() >= deadline)
            break;
    }
    const int error = request.finish();
    if (error == EINTR)
        return false;
    if (error != 0)
        fail("Cannot lock", path, error);
    return true;
}

// A port opened and locked within `wait_s` seconds. Throws PortBusy when it
// stayed locked, or at once when a terminal program holds it through a UUCP
// lock file.
Fd open_locked(const QString& path, double wait_s) {
    const QString terminal_user = uucp_holder(path);
    if (!terminal_user.isEmpty())
        throw PortBusy(QStringLiteral("the module's port %1 is held by another program: %2")
                           .arg(path, terminal_user)
                           .toStdString());
    Fd fd = detail::open_port(path);
    if (!take_lock(fd.get(), path, wait_s)) {
        const QString holder = flock_holder(fd.get());
        throw PortBusy(QStringLiteral("the module's port %1 is still in use after %2 s%3")
                           .arg(path)
                           .arg(wait_s)
                           .arg(holder.isEmpty() ? QString() : ", held by " + holder)
                           .toStdString());
    }
    return fd;
}

} // namespace

PortLock::PortLock(const QString& path, double wait_s) : fd_(open_locked(path, wait_s)) {}

// Closing the last descriptor of the open file releases the lock.
PortLock::~PortLock() = default;

QString uucp_holder(const QString& path) {
    struct stat port {};
    if (::stat(QFile::encodeName(path).constData(), &port) != 0 || !S_ISCHR(port.st_mode))
        return {};
    const Fd folder(
        ::open(QFile::encodeName(uucp_lock_dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return {};
    for (const QByteArray& name : lock_names(path, port)) {
        const QString holder = lock_file_holder(folder.get(), name, path, port);
        if (!holder.isEmpty())
            return holder;
    }
    return {};
}

} // namespace backend_mm
