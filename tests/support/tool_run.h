#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

// What a program run from a test said and how it ended; -1 when it did not
// end normally (a crash, a signal, past the time limit).
struct ToolRun {
    int status;
    QByteArray out;
    QByteArray err;
};

inline ToolRun run_program(const QString& program, const QStringList& arguments,
                           int timeout_ms = 120000) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(timeout_ms);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// A file's bytes; none when it cannot be read.
inline QByteArray content_of(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
