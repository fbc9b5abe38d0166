#pragma once

#include <QStringList>

// Link constants, fixed at build time.
namespace config {

// Preferred device paths, probed first and in this order.
inline const QStringList PATH = {"/dev/ttyACM0", "/dev/ttyCH343USB0", "/dev/ttyS0"};
// Line speed in bit/s.
inline constexpr int BAUDRATE = 19200;
// Read window of one exchange, in seconds.
inline constexpr double TIMEOUT = 0.1;
// Chunk size of a file read, in bytes.
inline constexpr int PACKAGE_SIZE = 64;

} // namespace config
