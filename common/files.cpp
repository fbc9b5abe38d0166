#include "common/files.h"

#include "common/fail.h"
#include "common/fd.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

QString error_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void refuse(const QString& path, const QString& why) {
    throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(path, why).toStdString());
}

// The folder `path` is written in, opened once and kept: a link in its place
// or a folder of another user is refused, since whoever owns it could point
// the file anywhere.
Fd open_folder(const QString& path, const QString& folder) {
    Fd fd(::open(QFile::encodeName(folder).constData(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid()) {
        const int error = errno;
        if ((error == ELOOP || error == ENOTDIR) &&
            ::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse(path, QStringLiteral("its folder %1 is a link").arg(folder));
        fail("Cannot write", path, error);
    }
    if (fstat(fd.get(), &st) != 0)
        fail("Cannot write", path, errno);
    if (st.st_uid != 0 && st.st_uid != geteuid())
        refuse(path, QStringLiteral("its folder %1 belongs to user %2, not root")
                         .arg(folder)
                         .arg(st.st_uid));
    return fd;
}

// A new file beside the target in `folder`, never an existing one or a link:
// its name has six random letters, tried again when taken.
Fd create_temporary(int folder, const QByteArray& name, QByteArray& temporary) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = '.' + name + '.';
        for (int i = 0; i < 6; ++i)
            temporary += letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))];
        Fd fd(::openat(folder, temporary.constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid() || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return Fd();
}

} // namespace

void write_whole(const QString& path, const QByteArray& bytes, mode_t mode, const char* group) {
    const QFileInfo target(path);
    const Fd folder = open_folder(path, target.absolutePath());
    const QByteArray name = QFile::encodeName(target.fileName());
    QByteArray temporary;
    Fd fd = create_temporary(folder.get(), name, temporary);
    if (!fd.valid())
        fail("Cannot write", path, errno);
    const auto give_up = [&](int error) {
        fd.reset();
        ::unlinkat(folder.get(), temporary.constData(), 0);
        fail("Cannot write", path, error);
    };
    const struct group* g = group ? getgrnam(group) : nullptr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        give_up(errno);
    // The service runs with that group already, and may not change one.
    if (g && st.st_gid != g->gr_gid && fchown(fd.get(), uid_t(-1), g->gr_gid) != 0)
        give_up(errno);
    // Without the group asked for, nobody but the owner gets its share.
    if (fchmod(fd.get(), group && !g ? mode & ~mode_t(S_IRWXG) : mode) != 0)
        give_up(errno);
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno != EINTR)
            give_up(errno);
        done += std::max<ssize_t>(n, 0);
    }
    if (fsync(fd.get()) != 0)
        give_up(errno);
    if (::close(fd.release()) != 0 ||
        ::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0) {
        const int error = errno;
        ::unlinkat(folder.get(), temporary.constData(), 0);
        fail("Cannot write", path, error);
    }
    // The rename itself lives in the folder.
    if (fsync(folder.get()) != 0)
        fail("Cannot write", path, errno);
}

std::optional<QByteArray> read_up_to(int fd, qsizetype limit) {
    // A regular file says what it holds: one byte more shows its end in the
    // first read. Anything else (a pipe, /proc) starts at a page.
    struct stat st {};
    qint64 expected = 4096;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        expected = std::max<qint64>(expected, qint64(st.st_size) + 1);
    QByteArray bytes(qsizetype(std::min<qint64>(limit, expected)), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < limit) {
        // Doubling, never past the bound.
        if (got == bytes.size())
            bytes.resize(std::min<qsizetype>(limit, 2 * bytes.size()));
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n > 0)
            got += n;
        else if (n == 0)
            break;
        else if (errno != EINTR)
            return std::nullopt;
    }
    bytes.truncate(got);
    return bytes;
}

std::optional<QByteArray> read_small(const QString& path, qint64 max_bytes, QString& error) {
    const Fd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        error = error_text(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = QStringLiteral("not a regular file");
        return std::nullopt;
    }
    if (st.st_size > max_bytes) {
        error = QStringLiteral("larger than %1 bytes").arg(max_bytes);
        return std::nullopt;
    }
    // One byte more than allowed tells a file that grew meanwhile.
    std::optional<QByteArray> content = read_up_to(fd.get(), max_bytes + 1);
    if (!content) {
        error = error_text(errno);
        return std::nullopt;
    }
    if (content->size() > max_bytes) {
        error = QStringLiteral("larger than %1 bytes").arg(max_bytes);
        return std::nullopt;
    }
    return content;
}

} // namespace files
