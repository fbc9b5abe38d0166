#include "common/files.h"

#include "common/fail.h"
#include "common/fd.h"

#include <QFile>
#include <QFileInfo>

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

} // namespace

void write_whole(const QString& path, const QByteArray& bytes, mode_t mode, const char* group) {
    const QFileInfo target(path);
    QByteArray temporary = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") +
                                             target.fileName() + QStringLiteral(".XXXXXX"));
    Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid())
        fail("Cannot write", path, errno);
    const auto give_up = [&](int error) {
        fd.reset();
        ::unlink(temporary.constData());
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
        ::rename(temporary.constData(), QFile::encodeName(path)) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        fail("Cannot write", path, error);
    }
}

std::optional<QByteArray> read_up_to(int fd, qsizetype limit) {
    QByteArray bytes(limit, '\0');
    qsizetype got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(limit - got));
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
