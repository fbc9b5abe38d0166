/*
 * Walks a path down from / with openat, testing owner and mode of each folder through its
 * descriptor before looking up the next name in it. The first refusal or failed open ends the walk
 * with an empty Fd, and `why` separates a refusal or error from a missing file.
 */
#include "common/trust.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace trust {

namespace {

// Why a folder or file described by `st` may not be trusted; empty when
// only root can change it. A sticky folder (as /tmp) lets each user replace
// only their own entries.
QString not_roots(const struct stat& st, bool folder) {
    if (st.st_uid != 0)
        return QStringLiteral("it is not owned by root");
    // Mode 1777 passes for a folder, but the sticky bit excuses nothing on a file.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(folder && (st.st_mode & S_ISVTX)))
        return QStringLiteral("others than root can write it");
    return {};
}

QString error_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why what `fd` refers to may not be trusted, with `name` for the message;
// empty when it may.
QString judged(int fd, bool folder, const QString& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return QStringLiteral("%1: %2").arg(name, error_text(errno));
    if (!folder && !S_ISREG(st.st_mode))
        return QStringLiteral("it is not a regular file");
    const QString problem = not_roots(st, folder);
    return problem.isEmpty() || !folder ? problem
                                        : QStringLiteral("its folder %1: %2").arg(name, problem);
}

} // namespace

Fd open_trusted(const QString& path, bool file, QString& why) {
    const QStringList names = QFileInfo(path).absoluteFilePath().split(u'/', Qt::SkipEmptyParts);
    std::vector<Fd> folders;
    folders.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // For the file /etc/a/b: round 0 judges / and opens etc, round 1 judges /etc and opens a,
    // round 2 judges /etc/a, opens b, judges it and returns it.
    for (qsizetype i = 0;; ++i) {
        const QString name = QStringLiteral("/") + names.mid(0, i).join(u'/');
        const bool last = i == names.size();
        // Open errors not handled at the end of a round are stored as an invalid Fd and reported
        // here, so errno must survive until this point.
        if (!folders.back().valid()) {
            why = QStringLiteral("%1: %2").arg(name, error_text(errno));
            return Fd();
        }
        if (!(last && file)) {
            why = judged(folders.back().get(), true, name);
            if (!why.isEmpty() || last)
                return why.isEmpty() ? std::move(folders.back()) : Fd();
        }
        const bool to_file = file && i + 1 == names.size();
        // O_NONBLOCK keeps a FIFO under this name from blocking the open; judged() then refuses it
        // as not regular.
        Fd next(::openat(folders.back().get(), QFile::encodeName(names.at(i)).constData(),
                         (to_file ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY) |
                             O_NOFOLLOW | O_CLOEXEC));
        // Covers a missing folder as well as a missing file. `why` is empty here, since the folder
        // just judged had to pass.
        if (!next.valid() && errno == ENOENT)
            return Fd();
        // With O_NOFOLLOW a link gives ELOOP for the file, but ENOTDIR where O_PATH and
        // O_DIRECTORY are combined.
        if (!next.valid() && (errno == ELOOP || errno == ENOTDIR)) {
            why = QStringLiteral("%1/%2 is a symbolic link or not a folder")
                      .arg(name == QLatin1String("/") ? QString() : name, names.at(i));
            return Fd();
        }
        if (to_file && next.valid()) {
            why = judged(next.get(), false, path);
            return why.isEmpty() ? std::move(next) : Fd();
        }
        folders.push_back(std::move(next));
    }
}

} // namespace trust
