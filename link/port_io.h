#pragma once

#include "common/fail.h"
#include "common/fd.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

// What the exchange and the lock do alike: open a port, hold signals back.
// Private to the link.
namespace backend_mm::detail {

inline Fd open_port(const QString& path) {
    // No controlling terminal, and no wait for a carrier that may never come.
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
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
