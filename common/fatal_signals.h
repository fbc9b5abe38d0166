#pragma once

#include <sys/types.h>
#include <termios.h>

// What must be undone when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process:
// the settings of the serial line that is open, and the programs that are
// running. Destructors never run on such a signal, so a handler undoes both
// with async-signal-safe calls only and then ends the process with the
// signal's own default action (and so its usual status).
//
// The handler is installed by the first hold_* call (or Deferral), for each of
// the four signals that still has its default action: one the process ignores
// (under nohup, or a background job's SIGINT) stays ignored, one that has
// another handler keeps it.
namespace fatal_signals {

// The line on `fd` had `original` settings when it was opened: a fatal signal
// puts them back and closes it. One line at a time.
void hold_line(int fd, const termios& original);
void release_line();

// The process group `group` is killed on a fatal signal. One group at a time.
void hold_group(pid_t group);
void release_group();

// While one lives, SIGINT, SIGTERM and SIGHUP wait: the work it guards (the
// pieces of one command to the module, say) is finished first, and the signal
// is acted on when the Deferral ends. A second fatal signal, or DEADLINE_S
// seconds, acts at once; SIGQUIT never waits. One at a time.
class Deferral {
  public:
    static constexpr unsigned DEADLINE_S = 2;
    Deferral();
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;
};

// In a child between fork and exec: the four signals back to their default
// action, so one that arrives before exec does not run the parent's undoing.
// Async-signal-safe.
void reset_in_child();

} // namespace fatal_signals
