#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

// The module emulator on a pseudo-terminal of its own, logging every piece it
// receives; ended with the test.
class Emulator {
  public:
    Emulator(const QString& log, const QStringList& arguments) : log_(log) {
        process_.start(MM_EMULATOR, arguments + QStringList{"--log", log, "--quit-on-eof"});
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        path_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    }
    ~Emulator() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    const QString& path() const { return path_; }
    // The pieces received so far, one hex text each.
    QStringList pieces() const {
        QFile f(log_);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

  private:
    QString log_;
    QProcess process_;
    QString path_;
};
