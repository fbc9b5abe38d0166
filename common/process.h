#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace process {

struct Result {
    bool started = false; // false when the program could not be started at all
    int exit_code = -1;   // meaningful only for a normal exit
    bool normal_exit = false;
    QByteArray out;
    QByteArray err;
};

// Runs a program with an argument list (no shell sees the arguments), stdin
// from /dev/null, and waits for it without a time limit.
Result run(const QString& program, const QStringList& arguments);

// Runs a command line through the POSIX shell.
Result run_shell(const QString& command);

} // namespace process
