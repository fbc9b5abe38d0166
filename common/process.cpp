#include "common/process.h"

#include <QProcess>

namespace process {

Result run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.setProgram(program);
    p.setArguments(arguments);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start();
    Result r;
    if (!p.waitForStarted(-1))
        return r;
    r.started = true;
    p.waitForFinished(-1);
    r.normal_exit = p.exitStatus() == QProcess::NormalExit;
    r.exit_code = r.normal_exit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

Result run_shell(const QString& command) {
    return run(QStringLiteral("/bin/sh"), {"-c", command});
}

} // namespace process
