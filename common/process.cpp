#include "common/process.h"

#include <QElapsedTimer>
#include <QProcess>

namespace process {

Result run(const QString& program, const QStringList& arguments, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    QProcess p;
    p.setProgram(program);
    p.setArguments(arguments);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    Result r;
    if (!p.waitForStarted(-1)) {
        r.failure = QStringLiteral("%1 could not be started: %2").arg(program, p.errorString());
        return r;
    }
    r.started = true;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(-1);
        r.timed_out = true;
        r.failure = QStringLiteral("%1 ran past its time limit of %2 s and was ended")
                        .arg(program)
                        .arg(timeout_ms / 1000.0);
    }
    r.normal_exit = !r.timed_out && p.exitStatus() == QProcess::NormalExit;
    r.exit_code = r.normal_exit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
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
