#include "common/process.h"

#include "common/fatal_signals.h"
#include "common/fd.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Debian 12's C library declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace process {

namespace {

// The read and write ends of a new pipe; both invalid when none could be made.
std::pair<Fd, Fd> make_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {Fd(), Fd()};
    return {Fd(ends[0]), Fd(ends[1])};
}

QString not_started(const QString& program, int error) {
    return QStringLiteral("%1 could not be started: %2")
        .arg(program, QString::fromLocal8Bit(std::strerror(error)));
}

// Standard input for a program: /dev/null, or a memory file holding the
// bytes, which the program reads at its own pace while nothing here waits
// on a pipe.
Fd standard_input(const std::optional<QByteArray>& bytes) {
    if (!bytes)
        return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd fd(memfd_create("input", MFD_CLOEXEC));
    for (qsizetype done = 0; fd.valid() && done < bytes->size();) {
        const ssize_t n =
            ::write(fd.get(), bytes->constData() + done, size_t(bytes->size() - done));
        if (n < 0 && errno != EINTR)
            fd.reset();
        done += std::max<ssize_t>(n, 0);
    }
    if (fd.valid() && ::lseek(fd.get(), 0, SEEK_SET) != 0)
        fd.reset();
    return fd;
}

QList<char*> pointers(const QByteArrayList& texts) {
    QList<char*> list;
    for (const QByteArray& t : texts)
        list.append(const_cast<char*>(t.constData()));
    list.append(nullptr);
    return list;
}

// Starts the program in a process group of its own, so that it can be ended
// with everything it started, and killed when this process dies even by
// SIGKILL. Standard input and the environment are the input's, the two
// outputs go to `out` and `err`. Returns the child's id, or -1 with errno
// set when it could not be started.
pid_t spawn(const QByteArray& path, const QByteArrayList& arguments, const Input& input, int out,
            int err) {
    QList<char*> argv = pointers(arguments);
    QList<char*> envp = input.environment ? pointers(*input.environment) : QList<char*>();
    char** const environment = input.environment ? envp.data() : environ;
    const Fd in = standard_input(input.stdin_bytes);
    // The child tells why exec failed through this pipe; exec closes it.
    auto [told, tell] = make_pipe();
    if (in.get() < 0 || told.get() < 0)
        return -1;

    // No signal handler runs between fork and the group being held, in
    // either process.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == parent && dup2(in.get(), 0) == 0 && dup2(out, 1) == 1 &&
            dup2(err, 2) == 2) {
            fatal_signals::reset_in_child();
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(path.constData(), argv.data(), environment);
        }
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(tell.get(), &error, sizeof error);
        _exit(127);
    }
    const int fork_error = errno;
    if (pid > 0) {
        // Also here, so the group exists before anyone signals it.
        setpgid(pid, pid);
        fatal_signals::hold_group(pid);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        errno = fork_error;
        return -1;
    }
    tell.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(told.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        return pid;
    fatal_signals::release_group();
    waitpid(pid, nullptr, 0);
    errno = n == sizeof error ? error : EIO;
    return -1;
}

// One output stream of the program, read as it comes and up to MAX_OUTPUT.
struct Stream {
    const char* name;
    Fd fd;
    QByteArray& into;
    bool open = true;

    // Reads what is there; false when the stream went past the bound.
    bool read_some() {
        char buffer[65536];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            open = false;
        if (n <= 0)
            return true;
        const qint64 room = MAX_OUTPUT - into.size();
        const qint64 taken = std::min<qint64>(n, room);
        // Doubling, but never past the bound: an endless tool costs the bound
        // and the half before it, not twice the bound.
        if (into.capacity() - into.size() < taken)
            into.reserve(qsizetype(std::min<qint64>(
                MAX_OUTPUT, std::max<qint64>(2 * into.capacity(), into.size() + taken))));
        into.append(buffer, qsizetype(taken));
        return n <= room;
    }
};

} // namespace

Result run(const QString& program, const QStringList& arguments, int timeout_ms,
           const Input& input) {
    QElapsedTimer clock;
    clock.start();
    const QDeadlineTimer deadline(timeout_ms < 0 ? qint64(-1) : qint64(timeout_ms));
    Result r;

    const QString path = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        r.failure = not_started(program, ENOENT);
        return r;
    }
    QByteArrayList argv{QFile::encodeName(program)};
    for (const QString& a : arguments)
        argv.append(QFile::encodeName(a));
    auto [out, out_end] = make_pipe();
    auto [err, err_end] = make_pipe();
    const pid_t pid = out.get() < 0 || err.get() < 0 ? -1
                                                     : spawn(QFile::encodeName(path), argv, input,
                                                             out_end.get(), err_end.get());
    if (pid < 0) {
        r.failure = not_started(program, errno);
        return r;
    }
    r.started = true;
    out_end.reset();
    err_end.reset();

    // Readable when the program has ended, even while what it left running
    // holds its output streams open. Without one, the run lasts until both
    // streams are closed.
    const Fd ended(pidfd_open(pid, 0));
    bool watching = ended.get() >= 0;
    Stream streams[] = {{"output", std::move(out), r.out}, {"error", std::move(err), r.err}};
    // The buffers grow as output comes: reserving the bound up front would
    // ask for 128 MiB per command, which strict overcommit refuses.
    const char* overflowed = nullptr;
    while ((streams[0].open || streams[1].open || watching) && !overflowed) {
        // Checked on every pass: a program that writes steadily keeps poll
        // from ever timing out.
        if (deadline.hasExpired()) {
            r.timed_out = true;
            break;
        }
        pollfd fds[] = {{streams[0].open ? streams[0].fd.get() : -1, POLLIN, 0},
                        {streams[1].open ? streams[1].fd.get() : -1, POLLIN, 0},
                        {watching ? ended.get() : -1, POLLIN, 0}};
        if (::poll(fds, 3, int(deadline.remainingTime())) < 0 && errno != EINTR)
            break;
        if (fds[2].revents) {
            watching = false;
            // What the program left running would hold its streams open.
            kill(-pid, SIGKILL);
        }
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents && !streams[i].read_some())
                overflowed = streams[i].name;
    }
    kill(-pid, SIGKILL);
    fatal_signals::release_group();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    r.out.squeeze();
    r.err.squeeze();
    r.overflowed = overflowed != nullptr;
    if (r.overflowed)
        r.failure = QStringLiteral("%1 wrote more than %2 MiB on standard %3 and was ended")
                        .arg(program)
                        .arg(MAX_OUTPUT / (1024 * 1024))
                        .arg(QLatin1String(overflowed));
    else if (r.timed_out)
        r.failure = QStringLiteral("%1 ran past its time limit of %2 s and was ended")
                        .arg(program)
                        .arg(timeout_ms / 1000.0);
    r.normal_exit = !r.overflowed && !r.timed_out && WIFEXITED(status);
    r.exit_code = r.normal_exit ? WEXITSTATUS(status) : -1;
    r.duration_ms = clock.elapsed();
    return r;
}

Result run_shell(const QString& command, int timeout_ms) {
    return run(QStringLiteral("/bin/sh"), {"-c", command}, timeout_ms);
}

Result run_unlimited(const QString& program, const QStringList& arguments) {
    return run(program, arguments);
}

} // namespace process
