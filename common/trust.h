#pragma once

#include <QString>

// Whether a file that decides what root's programs do may be trusted.
namespace trust {

// Why `path` may not be trusted (it is a symbolic link, not root's, or
// writable by others than root); empty when only root can change it.
QString not_roots(const QString& path);

} // namespace trust
