/*
 * Lays out a computer's files in a temporary folder and points the process environment at it, so
 * that tools started afterwards find the fakes and their data. The environment is shared by the
 * whole process, so the lifetimes of two instances must not overlap.
 */
#include "support/machine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

Machine::Machine(const QString& sample, const QMap<QString, QByteArray>& replaced) {
    QDir(dir_.path()).mkpath("smartctl");
    if (!sample.isEmpty()) {
        const QString from = QStringLiteral(MM_FIXTURES_DIR "/machines/") + sample;
        QDirIterator it(from, QDir::Files,
                        QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (it.hasNext()) {
            const QString file = it.next();
            // The path below the sample is kept: its module/BF01 becomes module/BF01 in the
            // temporary folder.
            const QString to = dir_.filePath(QDir(from).relativeFilePath(file));
            QDir().mkpath(QFileInfo(to).path());
            QFile::copy(file, to);
        }
    }
    // write() truncates, so a replacement supersedes the copied file, and a name the sample lacks
    // is added.
    for (auto r = replaced.begin(); r != replaced.end(); ++r)
        write(r.key(), r.value());
    saved_path_ = qgetenv("PATH");
    // The old PATH stays behind the fakes, so commands without a fake still resolve.
    qputenv("PATH", QByteArray(MM_FIXTURES_DIR "/../fakes:") + saved_path_);
    qputenv("MM_FAKE_MACHINE", QFile::encodeName(dir_.path()));
}

void Machine::log_calls() {
    qputenv("MM_FAKE_LOG", QFile::encodeName(dir_.filePath("calls")));
}

Machine::~Machine() {
    qputenv("PATH", saved_path_);
    qunsetenv("MM_FAKE_MACHINE");
    qunsetenv("MM_FAKE_LOG");
}

void Machine::write(const QString& name, const QByteArray& bytes) {
    const QString to = dir_.filePath(name);
    QDir().mkpath(QFileInfo(to).path());
    QFile f(to);
    // Ends the test program at once rather than let it run on incomplete data.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(to));
    f.write(bytes);
}

void Machine::smartctl(const QString& device, const QByteArray& out, const QByteArray& err) {
    write("smartctl/" + device, out);
    // With empty err, an existing .err file stays as it is.
    if (!err.isEmpty())
        write("smartctl/" + device + ".err", err);
}

void Machine::smartctl_status(const QString& device, int status) {
    write("smartctl/" + device + ".status", QByteArray::number(status));
}

QString Machine::path(const QString& name) const {
    return name.isEmpty() ? dir_.path() : dir_.filePath(name);
}

QStringList Machine::module_files(const QStringList& ids) const {
    QStringList arguments;
    for (const QString& id : ids)
        arguments << "--file" << id + '=' + path("module/" + id);
    return arguments;
}

QStringList Machine::calls() const {
    QFile file(dir_.filePath("calls"));
    // No log file yet counts as no calls.
    return file.open(QIODevice::ReadOnly)
               ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
               : QStringList();
}
