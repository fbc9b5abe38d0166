#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

// A sample computer for the fake system tools (tests/fakes) and the module
// emulator: a copy of one of tests/fixtures/machines, with some of its files
// replaced. Puts the fakes first on PATH while it lives.
class Machine {
  public:
    explicit Machine(const QString& sample, const QMap<QString, QByteArray>& replaced = {}) {
        const QString from = QStringLiteral(MM_FIXTURES_DIR "/machines/") + sample;
        QDirIterator it(from, QDir::Files,
                        QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString to = dir_.filePath(QDir(from).relativeFilePath(file));
            QDir().mkpath(QFileInfo(to).path());
            QFile::copy(file, to);
        }
        for (auto r = replaced.begin(); r != replaced.end(); ++r) {
            const QString to = dir_.filePath(r.key());
            QDir().mkpath(QFileInfo(to).path());
            QFile f(to);
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(r.value());
        }
        saved_path_ = qgetenv("PATH");
        qputenv("PATH", QByteArray(MM_FIXTURES_DIR "/../fakes:") + saved_path_);
        qputenv("MM_FAKE_MACHINE", QFile::encodeName(dir_.path()));
    }
    ~Machine() {
        qputenv("PATH", saved_path_);
        qunsetenv("MM_FAKE_MACHINE");
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    QString path(const QString& name) const { return dir_.filePath(name); }
    // Arguments that make the emulator serve this computer's module files.
    QStringList module_files(const QStringList& ids = {"BF01", "EF01"}) const {
        QStringList arguments;
        for (const QString& id : ids)
            arguments << "--file" << id + '=' + path("module/" + id);
        return arguments;
    }

  private:
    QTemporaryDir dir_;
    QByteArray saved_path_;
};
