#include "common/fatal_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <unistd.h>

namespace fatal_signals {

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the handler, so lock-free atomics only; the settings are written
// before the descriptor is published.
std::atomic<int> line_fd{-1};
termios line_original{};
std::atomic<pid_t> running_group{0};
// Whether a Deferral lives, and the signal it keeps waiting (0: none).
std::atomic<bool> deferring{false};
std::atomic<int> deferred{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Undoes what is held and ends the process with `signal`. Called in a handler,
// where the signal is blocked, it is delivered as soon as the handler returns;
// called outside one, at once.
void end_with(int signal) {
    const int fd = line_fd.exchange(-1);
    if (fd >= 0) {
        tcsetattr(fd, TCSANOW, &line_original);
        close(fd);
    }
    const pid_t group = running_group.exchange(0);
    if (group > 0)
        kill(-group, SIGKILL);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    raise(signal);
}

void on_deadline(int) {
    // None left when the Deferral ended meanwhile: its end acts on it.
    if (const int signal = deferred.load())
        end_with(signal);
}

void on_fatal_signal(int signal) {
    int none = 0;
    if (signal != SIGQUIT && deferring.load() && deferred.compare_exchange_strong(none, signal)) {
        // The guarded work goes on, and its calls see only EINTR.
        const int saved = errno;
        struct sigaction deadline {};
        deadline.sa_handler = on_deadline;
        sigaction(SIGALRM, &deadline, nullptr);
        alarm(Deferral::DEADLINE_S);
        errno = saved;
        return;
    }
    end_with(signal);
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        // One undoing at a time; and restoring a line that is the controlling
        // terminal of a background job must not stop the process.
        sigemptyset(&action.sa_mask);
        for (const int s : SIGNALS)
            sigaddset(&action.sa_mask, s);
        sigaddset(&action.sa_mask, SIGTTOU);
        sigaddset(&action.sa_mask, SIGTTIN);
        for (const int s : SIGNALS) {
            struct sigaction current {};
            if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
                sigaction(s, &action, nullptr);
        }
    });
}

} // namespace

void hold_line(int fd, const termios& original) {
    install();
    line_original = original;
    line_fd.store(fd);
}

void release_line() {
    line_fd.store(-1);
}

void hold_group(pid_t group) {
    install();
    running_group.store(group);
}

void release_group() {
    running_group.store(0);
}

Deferral::Deferral() {
    install();
    deferring.store(true);
}

Deferral::~Deferral() {
    deferring.store(false);
    if (const int signal = deferred.exchange(0))
        end_with(signal);
}

void reset_in_child() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int s : SIGNALS) {
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == on_fatal_signal)
            sigaction(s, &default_action, nullptr);
    }
}

} // namespace fatal_signals
