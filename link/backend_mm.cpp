#include "link/backend_mm.h"

#include "common/fatal_signals.h"
#include "common/process.h"
#include "common/text.h"
#include "link/port_io.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace backend_mm {

QString mm_path;
bool resync_before_reading = false;
ExchangeTrace exchange_trace;

namespace {

using detail::open_port;

// An exchange never collects more than this many bytes.
constexpr qsizetype MAX_REPLY = 500;

const QByteArray PROBE = QByteArray::fromHex("002c030700");
// The probe as a reply text holds it when echoed.
const QString PROBE_TEXT = QString::fromLatin1(PROBE.toHex());

// Under T=0 a command is a five-byte header whose last byte announces up to
// 255 data bytes: a module holding part of one is in step again after at most
// this many more bytes, and the resync makes no more exchanges than that.
constexpr int LONGEST_COMMAND = 5 + 255;

// The port the module was last brought in step on by this process; reads that
// follow there need no resync until one fails.
QString in_step;

// The exchange's line: 19200 bit/s, 8 data bits, even parity, every byte passed
// through unchanged, no flow control, reads that never block (poll drives them).
termios exchange_settings(termios t) {
    t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                   IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARODD | CMSPAR | CRTSCTS);
    // A POSIX line has one or two stop bits; two is the nearest to the
    // module's 1.5 and a receiver expecting 1.5 accepts it.
    t.c_cflag |= CS8 | PARENB | CSTOPB | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    static_assert(config::BAUDRATE == 19200, "the line speed below is B19200");
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    return t;
}

// A pseudo-terminal keeps 8 data bits and never reports parity, so parity is
// left out when telling whether the requested line is in force.
bool same_line(const termios& a, const termios& b) {
    constexpr tcflag_t parity = PARENB | PARODD | CMSPAR;
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           (a.c_cflag & ~parity) == (b.c_cflag & ~parity) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME] && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Nanoseconds from `from` to `to`.
qint64 span(const timespec& from, const timespec& to) {
    return qint64(to.tv_sec - from.tv_sec) * 1'000'000'000 + (to.tv_nsec - from.tv_nsec);
}

// Held back, this thread's terminal calls on its own controlling terminal from
// a background process group do not stop the process: setting the line,
// flushing and writing go ahead, reading fails with EIO.
sigset_t job_control() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTTOU);
    sigaddset(&set, SIGTTIN);
    return set;
}

// The open terminal of one exchange. Puts the settings found at opening back
// and closes the descriptor on every path, a fatal signal included, so a
// probed console or another program's device is left as it was found.
class Line {
  public:
    explicit Line(const QString& path) : path_(path), fd_(open_port(path)) {
        if (tcgetattr(fd_.get(), &original_) != 0)
            fail("Cannot configure", path, errno);
        fatal_signals::hold_line(fd_.get(), original_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() {
        tcsetattr(fd_.get(), TCSANOW, &original_);
        fatal_signals::release_line();
    }

    // Sets the whole line at once: the terminal driver refuses a change that
    // changes nothing, which happens when a previous user left these settings.
    void configure() {
        const termios wanted = exchange_settings(original_);
        if (tcsetattr(fd_.get(), TCSANOW, &wanted) != 0) {
            const int error = errno;
            termios current{};
            if (error != EINVAL || tcgetattr(fd_.get(), &current) != 0 ||
                !same_line(current, wanted))
                fail("Cannot configure", path_, error);
        }
        if (tcflush(fd_.get(), TCIOFLUSH) != 0)
            fail("Cannot flush", path_, errno);
    }

    // A line that takes no output for a whole `window` (stopped by a flow
    // control character, say) fails the exchange rather than hanging it.
    void write_all(const QByteArray& data, double window) {
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n =
                ::write(fd_.get(), data.constData() + done, size_t(data.size() - done));
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_.get(), POLLOUT, 0};
                const int ready = ::poll(&p, 1, int(window * 1000) + 1);
                if (ready < 0 && errno != EINTR)
                    fail("Cannot write to", path_, errno);
                if (ready == 0)
                    fail("Cannot write to", path_, ETIMEDOUT);
                continue;
            }
            fail("Cannot write to", path_, n < 0 ? errno : EIO);
        }
    }

    // Collects bytes until MAX_REPLY have come or `window` seconds have passed.
    QByteArray read_for(double window) {
        QByteArray reply;
        const timespec start = now();
        const qint64 limit = qint64(window * 1e9);
        char buffer[MAX_REPLY];
        while (reply.size() < MAX_REPLY) {
            const qint64 left = limit - span(start, now());
            if (left <= 0)
                break;
            const timespec wait{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
            pollfd p{fd_.get(), POLLIN, 0};
            const int ready = ::ppoll(&p, 1, &wait, nullptr);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                fail("Cannot read from", path_, errno);
            }
            if (ready == 0)
                break;
            const ssize_t n = ::read(fd_.get(), buffer, size_t(MAX_REPLY - reply.size()));
            if (n > 0) {
                reply.append(buffer, n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                fail("Cannot read from", path_, errno);
            // Readable yet empty: the other end of the line is gone.
            if (n == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
                fail("Cannot read from", path_, EIO);
        }
        return reply;
    }

  private:
    // First, so the signals stay blocked until the line is closed.
    detail::SignalsBlocked blocked_{job_control()};
    QString path_;
    Fd fd_;
    termios original_{};
};

bool exists(const QString& path) {
    struct stat st {};
    // stat follows links: a link that leads nowhere counts as nothing.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

QByteArray two_bytes(uint value) {
    QByteArray bytes;
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
    return bytes;
}

bool is_hex_digit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// The size in a GET RESPONSE reply: byte 6 alone when the size entry's tag and
// length digits hold "01", else bytes 6 and 7; none when the reply has no byte 6.
std::optional<int> file_size(const QString& reply) {
    if (reply.size() <= 12)
        return std::nullopt;
    const bool one_byte = reply.mid(8, 4).contains(QLatin1String("01"));
    return reply.mid(12, one_byte ? 2 : 4).toInt(nullptr, 16);
}

std::string no_answer() {
    return QStringLiteral("the module did not answer within %1 s")
        .arg(config::TIMEOUT)
        .toStdString();
}

// Why a file has no size to read, from the replies to the selection (R2) and
// to GET RESPONSE (R4): what an engineer can act on.
std::string no_size_reason(const QString& id, const QString& r2, const QString& r4) {
    // R2 is the identifier coming back, then the module's status word.
    const QString status = r2.right(4).toUpper();
    if (r2.size() >= 8 && !status.startsWith(QLatin1String("61"))) {
        const QString word = status.left(2) + u' ' + status.right(2);
        if (status == QLatin1String("6A82"))
            return QStringLiteral("file %1 not found on the module (%2)")
                .arg(id, word)
                .toStdString();
        return QStringLiteral("the module refused to select file %1 (%2)")
            .arg(id, word)
            .toStdString();
    }
    if (r4.isEmpty())
        return no_answer();
    return QStringLiteral("no file size in the module's reply for file %1: %2")
        .arg(id, r4)
        .toStdString();
}

// Sends the pieces of one command, an exchange each, and returns the reply to
// the last. A fatal signal meanwhile waits until the whole command is out, so
// the module is left between commands.
QString send_command(const detail::Exchange& exchange, const QList<QByteArray>& pieces) {
    const fatal_signals::Deferral in_flight;
    QString reply;
    for (const QByteArray& piece : pieces)
        reply = exchange(piece);
    return reply;
}

QString on_line(const QByteArray& piece) {
    return send_get_response(piece);
}

void resync_on_line() {
    detail::resync_over(on_line);
    in_step = mm_path;
}

} // namespace

void reset() {
    mm_path.clear();
    resync_before_reading = false;
    in_step.clear();
    exchange_trace = nullptr;
    lock_timeout = -1;
    lock_waiting = nullptr;
    note = nullptr;
    uucp_lock_dir = QStringLiteral("/run/lock");
    device_dir = QStringLiteral("/dev");
}

QString send_get_response(const QByteArray& data, double timeout) {
    Line line(mm_path);
    line.configure();
    line.write_all(data, timeout);
    const QString reply = QString::fromLatin1(line.read_for(timeout).toHex());
    if (exchange_trace)
        exchange_trace(mm_path, data, reply);
    return reply;
}

bool define_mm_path(const Search& search) {
    if (!search.other_terminals)
        return detail::define_mm_path_in(QStringLiteral("/dev/"), QString(), search);
    // A shell that cannot be started lists nothing: the preferred names are
    // still probed.
    const process::Result listing =
        process::run_shell(QStringLiteral("ls -lcG /dev/ | grep -i tty | awk '{print $9}'"));
    return detail::define_mm_path_in(QStringLiteral("/dev/"), QString::fromUtf8(listing.out),
                                     search);
}

QString file_id(const QString& filename) {
    const QString id = text::trim(filename.toUpper());
    if (id.size() != 4)
        throw std::runtime_error("Incorrect file name given");
    if (!std::all_of(id.begin(), id.end(), is_hex_digit))
        throw std::runtime_error("File name is not hexadecimal: " + id.toStdString());
    return id;
}

File read_file(const QString& filename) {
    try {
        if (resync_before_reading && in_step != mm_path)
            resync_on_line();
        return detail::read_file_over(filename, on_line);
    } catch (...) {
        // A read that broke off may have left a command half-sent.
        in_step.clear();
        throw;
    }
}

QString read_any_file(const QString& filename) {
    return read_file(filename).text;
}

QByteArray shift(const QByteArray& a, const QByteArray& b) {
    const auto value = [](const QByteArray& bytes) {
        uint v = 0;
        for (const char c : bytes) {
            v = v << 8 | uchar(c);
            if (v > 0xFFFF)
                throw std::runtime_error("Offset does not fit in two bytes");
        }
        return v;
    };
    const uint sum = value(a) + value(b);
    if (sum > 0xFFFF)
        throw std::runtime_error("Offset does not fit in two bytes");
    return two_bytes(sum);
}

namespace detail {

File read_file_over(const QString& filename, const Exchange& exchange) {
    const QString id = file_id(filename);

    const QString r2 = send_command(
        exchange, {QByteArray::fromHex("00a4000002"), QByteArray::fromHex(id.toLatin1())});
    const QString r4 = send_command(
        exchange, {QByteArray::fromHex("00c00000"), QByteArray::fromHex(r2.right(2).toLatin1())});

    const std::optional<int> size = file_size(r4);
    if (!size)
        throw std::runtime_error(no_size_reason(id, r2, r4));
    QString content;
    for (const Chunk& chunk : chunks(*size)) {
        const QString r = send_command(exchange, {QByteArray::fromHex("00b0"), chunk.offset,
                                                  QByteArray(1, char(chunk.length))});
        const QString status = r.right(4);
        if (r.size() < 4 || (status != QLatin1String("9000") && status != QLatin1String("1000")))
            throw std::runtime_error("Failed to read data from " + id.toStdString());
        const QString digits = r.size() > 8 ? r.mid(4, r.size() - 8) : QString();
        const QByteArray data = QByteArray::fromHex(digits.toLatin1());
        if (std::all_of(data.begin(), data.end(), [](char b) { return uchar(b) < 0x80; }))
            content += QString::fromLatin1(data);
        else
            content += digits;
    }
    return {text::trim(content), *size};
}

void resync_over(const Exchange& exchange) {
    // Ended half-way, it would leave the module as out of step as it found it.
    const fatal_signals::Deferral in_flight;
    for (int exchanges = 0; exchanges < LONGEST_COMMAND; ++exchanges) {
        const QString reply = exchange(QByteArray(1, FILLER));
        if (reply.isEmpty())
            throw std::runtime_error(no_answer());
        // Beyond the echo: nothing while the command is incomplete, one
        // procedure byte when the header asks for its data, the status (after
        // any data) once it is complete.
        if (reply.size() < 2 + 4)
            continue;
        // Complete; the probe then comes back with an answer of its own,
        // unless the module was in a state that the fillers did not end.
        const QString answer = exchange(PROBE);
        const qsizetype at = answer.indexOf(PROBE_TEXT);
        if (at >= 0 && answer.size() - (at + PROBE_TEXT.size()) >= 4)
            return;
        ++exchanges;
    }
    throw std::runtime_error(
        QStringLiteral("the module did not come back in step within %1 exchanges")
            .arg(LONGEST_COMMAND)
            .toStdString());
}

bool define_mm_path_in(const QString& dev_dir, const QString& listing, const Search& search) {
    QStringList names;
    if (search.other_terminals) {
        names = text::trim(listing).split(u'\n');
        names.removeFirst();
    }
    for (auto preferred = config::PATH.crbegin(); preferred != config::PATH.crend(); ++preferred) {
        const QString name = text::trim(QString(*preferred).remove(QLatin1String("/dev/")));
        names.removeOne(name);
        names.prepend(name);
    }
    QStringList paths;
    for (const QString& name : names)
        paths << dev_dir + name;
    if (!search.known.isEmpty()) {
        paths.removeOne(search.known);
        paths.prepend(search.known);
    }
    // Whether the module answers on `path` once it is locked within `wait_s`.
    const auto answers = [](const QString& path, double wait_s) {
        const PortLock lock(path, wait_s);
        mm_path = path;
        try {
            const QString reply = send_get_response(PROBE);
            if (reply.contains(PROBE_TEXT))
                return true;
            // A module holding part of a command takes the probe's first
            // bytes as its end and answers between their echoes. Found when
            // the probe that ends the resync comes back whole.
            if (!resync_before_reading || !reply.startsWith(PROBE_TEXT.left(2)))
                return false;
            resync_on_line();
            return true;
        } catch (const std::exception&) {
            // Not the module's port (or no port at all): try the next one.
            return false;
        }
    };
    // Ports another check holds are most likely the module's: they are waited
    // for once every free port has been probed. A terminal program's port is
    // never probed.
    QStringList locked;
    for (const QString& path : paths) {
        if (!exists(path) || !uucp_holder(path).isEmpty())
            continue;
        try {
            if (answers(path, 0))
                return true;
        } catch (const PortBusy&) {
            locked.append(path);
        } catch (const std::exception&) {
            // Cannot be opened: not a port to probe.
        }
    }
    std::optional<PortBusy> still_locked;
    for (const QString& path : locked) {
        try {
            if (answers(path, lock_timeout))
                return true;
        } catch (const PortBusy& e) {
            still_locked = e;
        } catch (const std::exception&) {
        }
    }
    if (still_locked)
        throw *still_locked;
    return false;
}

QList<Chunk> chunks(int size) {
    const QByteArray step = two_bytes(config::PACKAGE_SIZE);
    QList<Chunk> list;
    QByteArray offset(2, '\0');
    for (int left = size; left > 0; left -= config::PACKAGE_SIZE) {
        // The offset advances only when another chunk follows: past the last
        // chunk of the largest file it would not fit in two bytes.
        if (!list.isEmpty())
            offset = shift(offset, step);
        list.append({offset, std::min(left, config::PACKAGE_SIZE)});
    }
    return list;
}

} // namespace detail

} // namespace backend_mm
