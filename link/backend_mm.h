#pragma once

#include "link/config.h"
#include "link/port_lock.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <stdexcept>

// The marking-module link: one serial exchange, discovery of the module's
// port and reading of its files. Failures are thrown as std::runtime_error.
namespace backend_mm {

// Puts this unit's process-wide state back as a process starts with it: no
// port, no trace, no note, no waiting callback, the lock waits without a
// limit, /run/lock and /dev. Every test starts with it.
void reset();

// Port the module is on; empty until discovery sets it.
extern QString mm_path;

// Whether read_file first brings the module back in step (detail::resync_over),
// on each port once and again after a failed read. A check killed between the
// pieces of a command, by SIGKILL, a power cut or a pulled cable, leaves the
// module holding it half-received, and the next check's pieces would complete
// it. mm-tool sets it; the window's exchanges stay as they always were.
extern bool resync_before_reading;

// Told of every exchange that completes (port, piece sent, reply text), when
// set; for a trace of the conversation.
using ExchangeTrace =
    std::function<void(const QString& path, const QByteArray& sent, const QString& reply)>;
extern ExchangeTrace exchange_trace;

// One exchange on mm_path: open, flush, write data, read for `timeout` seconds
// (or until 500 bytes), close. Returns the reply as lower-case hex digits.
QString send_get_response(const QByteArray& data, double timeout = config::TIMEOUT);

// Where discovery looks for the module.
struct Search {
    // A port the module was found on before, probed first; empty: none.
    QString known;
    // False: only the known port and the preferred names are probed, so that
    // no other terminal (a console, a modem) is ever written to.
    bool other_terminals = true;
};

// Probes the tty devices until the module echoes the probe; true when found.
// Throws PortBusy when a candidate stayed locked past lock_timeout and no
// other port answered.
bool define_mm_path(const Search& search = {});

// A file identifier as the module reads it (" bf01 " gives "BF01"); throws
// "Incorrect file name given" or "File name is not hexadecimal: ...".
QString file_id(const QString& filename);

// A whole module file: its content as text (trimmed) and its size in bytes as
// the module gave it.
struct File {
    QString text;
    int size = 0;
};
File read_file(const QString& filename);

// Reads a whole module file (e.g. "BF01") and returns its content as text.
QString read_any_file(const QString& filename);

// Sum of two big-endian two-byte values, as two bytes big-endian.
QByteArray shift(const QByteArray& a, const QByteArray& b);

namespace detail {
// Discovery with the device folder and the tty listing given, for tests.
bool define_mm_path_in(const QString& dev_dir, const QString& listing, const Search& search = {});

// One READ BINARY request of a file read: offset (two bytes) and length.
struct Chunk {
    QByteArray offset;
    int length;
};

// The chunks that read a file of `size` bytes, in order.
QList<Chunk> chunks(int size);

// One exchange of a file read: the piece sent, the reply text received.
using Exchange = std::function<QString(const QByteArray&)>;
// The file read over any exchange; read_any_file reads over send_get_response,
// tests and fuzzing over a scripted module.
File read_file_over(const QString& filename, const Exchange& exchange);

// What the resync sends, one byte per exchange.
inline constexpr char FILLER = 0x01;
// Gets back in step with a module that may hold part of a command, relying on
// nothing but its echo of every byte and its answer to a complete command:
// sends FILLER bytes until the module answers one with more than the echo and
// a procedure byte, that is with its status, then the probe, which must come
// back answered. Throws when the module echoes nothing, or has not answered
// within the longest command's length of fillers.
void resync_over(const Exchange& exchange);
} // namespace detail

} // namespace backend_mm
