#include "common/trust.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace trust {

QString not_roots(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (st.st_uid != 0)
        return QStringLiteral("it is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others than root can write it");
    return {};
}

} // namespace trust
