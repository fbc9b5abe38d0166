#pragma once

#include <QString>

#include <cstring>
#include <stdexcept>

// A system call that failed on `path`, as every unit reports one:
// "Cannot open /dev/ttyACM0: No such file or directory".
[[noreturn]] inline void fail(const QString& what, const QString& path, int error) {
    throw std::runtime_error(QStringLiteral("%1 %2: %3")
                                 .arg(what, path, QString::fromLocal8Bit(std::strerror(error)))
                                 .toStdString());
}
