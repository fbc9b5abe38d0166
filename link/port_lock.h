#pragma once

#include "common/fd.h"

#include <QString>

#include <functional>
#include <stdexcept>

// One user of the module's port at a time.
//
// The module keeps one selected file, so two processes talking to it at once
// read each other's files. Every user of a port (the window, mm-tool, the
// daily service) holds an advisory lock on the device node while it talks to
// the module; nothing is written for it, and the lock ends with the process.
// A terminal program (minicom, cu) announces its session on a port by a UUCP
// lock file instead; such a port is left alone.
namespace backend_mm {

// How long to wait for a port that another check holds, in seconds; negative
// waits without a limit.
extern double lock_timeout;
// Told again and again while a wait for a locked port goes on, about every
// 20 ms (port, who holds it when known), so a window stays drawn meanwhile.
using LockWait = std::function<void(const QString& path, const QString& holder)>;
extern LockWait lock_waiting;

// Folder of the UUCP lock files: /run/lock; tests point it at one of their own.
extern QString uucp_lock_dir;
// Folder of the device nodes, where the links that name a port are found
// (serial/by-id, serial/by-path and its own): /dev; tests point it at one
// of their own.
extern QString device_dir;

// Told once for each lock file that names a port yet is passed over, and why
// ("lock file /run/lock/LCK..ttyACM0 ignored: ..."), when set: anyone may
// write into the lock folder, so what was disregarded is worth showing.
using Note = std::function<void(const QString& text)>;
extern Note note;

// The port stayed locked past lock_timeout, or another program holds it
// through a UUCP lock file (a terminal session that must not be typed into).
class PortBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// While it lives, this process is the one user of the port among those that
// lock it. Its descriptor also keeps the line open between exchanges, so the
// modem lines stay up for the whole session. Waits up to `wait_s` seconds
// (negative: without a limit) for another holder, its turn kept among the
// waiters in the order they came; throws PortBusy, or std::runtime_error when
// the port cannot be opened.
class PortLock {
  public:
    explicit PortLock(const QString& path, double wait_s = lock_timeout);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

  private:
    Fd fd_;
};

// The live process that holds the device of `path` through a UUCP lock file
// under any of its names, described with the file ("process 1234 (minicom),
// through /run/lock/LCK..ttyUSB0"); empty when there is none. Only a lock
// whose holder could open the device counts.
QString uucp_holder(const QString& path);

} // namespace backend_mm
