#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

// Files the tools keep and files they read from folders others may write.
namespace files {

// Writes `bytes` to `path` whole: a temporary file in the same folder, then a
// rename, so a reader sees the old file or the new one, never a part. The
// folder is opened once, without following a link, and must be root's (or
// the running user's): everything is written through that descriptor, so
// whoever may rename the folder or its parents cannot send the file
// elsewhere. The file and then the folder are synced, so the new file
// survives a power cut. The file gets `mode`, and the group `group` when
// given; when that group does not exist, the group's bits are cleared.
// Throws std::runtime_error.
void write_whole(const QString& path, const QByteArray& bytes, mode_t mode,
                 const char* group = nullptr);

// Up to `limit` bytes from `fd`, read until its end; none when a read fails
// (errno tells why). The buffer starts at what a regular file holds and
// grows as more comes, so a small file costs a small buffer whatever the
// bound.
std::optional<QByteArray> read_up_to(int fd, qsizetype limit);

// A regular file's content, read without blocking (a FIFO or a device in its
// place is refused, not waited on) and only when it holds at most `max_bytes`.
// Empty optional, with `error` set to why, otherwise.
std::optional<QByteArray> read_small(const QString& path, qint64 max_bytes, QString& error);

} // namespace files
