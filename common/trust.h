#pragma once

#include "common/fd.h"

#include <QString>

// Whether a file that decides what root's programs do (the acceptances, a
// hook) may be trusted: only root may change it or any folder above it.
namespace trust {

// Opens `path` from the root down, one name at a time and never through a
// link, each folder judged on its own descriptor (whoever could replace a
// folder on the way decides what the file holds), and the last one, a file
// or a folder as `file` says, judged on the descriptor it is then used by.
// An empty Fd with `why` set: it may not be trusted; with `why` empty:
// there is no such file.
Fd open_trusted(const QString& path, bool file, QString& why);

} // namespace trust
