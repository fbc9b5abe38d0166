#pragma once

#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>

// What the exchange and the lock do alike: open a port, fail on it, hold
// signals back. Private to the link.
namespace backend_mm::detail {

[[noreturn]] inline void fail(const QString& what, const QString& path, int error) {
    throw std::runtime_error(QStringLiteral("%1 %2: %3")
                                 .arg(what, path, QString::fromLocal8Bit(std::strerror(error)))
                                 .toStdString());
}

inline int open_port(const QString& path) {
    // No controlling terminal, and no wait for a carrier that may never come.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail("Cannot open", path, errno);
    return fd;
}

// While it lives, the signals of `set` are held back from this thread.
class SignalsBlocked {
  public:
    explicit SignalsBlocked(const sigset_t& set) { pthread_sigmask(SIG_BLOCK, &set, &saved_); }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

} // namespace backend_mm::detail
