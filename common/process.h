#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace process {

// Either output stream of a program is read up to this many bytes; a program
// that writes more is ended and counts as failed. Real tool outputs are a few
// hundred kilobytes.
inline constexpr qint64 MAX_OUTPUT = 64 * 1024 * 1024;

struct Result {
    bool started = false; // false when the program could not be started at all
    int exit_code = -1;   // meaningful only for a normal exit
    bool normal_exit = false;
    bool timed_out = false;  // ended by the time limit
    bool overflowed = false; // ended for writing more than MAX_OUTPUT on a stream
    qint64 duration_ms = 0;
    QByteArray out;
    QByteArray err;
    // Why the program did not run to its own end (could not be started, time
    // limit, output bound), in English; empty when it did.
    QString failure;
};

// What a program is given besides its arguments: the bytes of its standard
// input (none: /dev/null) and its whole environment (none: this process's).
struct Input {
    std::optional<QByteArray> stdin_bytes;
    std::optional<QByteArrayList> environment; // NAME=VALUE each
};

// Runs a program with an argument list (no shell sees the arguments) and
// waits for it; `timeout_ms` < 0 waits without a limit.
Result run(const QString& program, const QStringList& arguments, int timeout_ms = -1,
           const Input& input = {});

// Runs a command line through the POSIX shell.
Result run_shell(const QString& command, int timeout_ms = -1);

// What runs the outside tools: the collection takes one, so tests can answer
// in-process and mm-tool can add a time limit and a trace.
using Runner = std::function<Result(const QString& program, const QStringList& arguments)>;

// Runs programs for real, without a time limit.
Result run_unlimited(const QString& program, const QStringList& arguments);

} // namespace process
