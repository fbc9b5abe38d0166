// mm-emulator: the marking module on a pseudo-terminal, for tests, benchmarks
// and demonstrations. See usage() for the command line.
#include "card.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that arrive without a pause this long form one piece of the log. The
// link's exchanges are at least 100 ms apart and write each piece at once.
constexpr auto PIECE_GAP = std::chrono::milliseconds(30);

// A signal handler may portably write little but this type, and volatile makes the main loop read
// it afresh on each pass.
volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

void usage(std::FILE* to) {
    std::fputs(
        "Usage: mm-emulator [OPTION]...\n"
        "Emulates the marking module on a pseudo-terminal. Prints the terminal's path as the\n"
        "first line of standard output, then serves until SIGTERM or SIGINT.\n"
        "\n"
        "  --file ID=PATH  serve file ID (four hex digits) with the raw bytes of PATH\n"
        "                  (up to 65535 bytes); may be repeated\n"
        "  --mode NAME     behaviour, one of the modes below (default: normal)\n"
        "  --fci HEX       send these FCI bytes for every file instead of its size entry\n"
        "  --link PATH     make PATH a symbolic link to the terminal and remove it on exit;\n"
        "                  refuses when PATH exists, unless it is a link that leads nowhere\n"
        "                  or to this terminal\n"
        "  --log PATH      append one line per piece received: its bytes in lower-case hex.\n"
        "                  A piece is the bytes that arrive without a pause of 30 ms.\n"
        "  --quit-on-eof   also end when standard input reaches its end\n"
        "  --help          show this text\n"
        "\n"
        "Modes:\n",
        to);
    // The list comes from the table that set_mode() searches, so a mode added there is accepted
    // and documented together.
    for (const card::ModeName& m : card::MODES)
        std::fprintf(to, "  %-20s %s\n", m.name, m.help);
    std::fputs(
        "\n"
        "Every byte received is echoed, then answered as a T=0 smart card does:\n"
        "  SELECT FILE 00 A4 00 00 02       -> A4; the two id bytes -> 61 xx, or 6A 82\n"
        "  GET RESPONSE 00 C0 00 00 xx      -> C0, FCI 62 04 80 02 size-hi size-lo, 90 00\n"
        "  READ BINARY 00 B0 P1 P2 Le       -> B0, up to Le bytes from offset P1P2, 90 00\n"
        "  other instructions (the probe 00 2C 03 07 00 too) -> 6D 00\n"
        "State (selected file, and a command received in part) is kept while the terminal\n"
        "is closed and opened again, however long: no timer forgets a command's first\n"
        "pieces, as none does in a real module.\n"
        "\n"
        "Exit status: 0 on a signal, end of input or die-after; 2 on a usage error; 1 when the\n"
        "terminal, link or log cannot be set up.\n",
        to);
}

// Ends the process at once, without returning to main's clean-up. Status 2 stands for a mistake on
// the command line, 1 for a failure of the system.
[[noreturn]] void die(int status, const std::string& message) {
    std::fprintf(stderr, "mm-emulator: %s\n", message.c_str());
    std::exit(status);
}

[[noreturn]] void die_errno(const std::string& what) {
    die(1, what + ": " + std::strerror(errno));
}

// Converts pairs of hex digits to bytes and gives nullopt for an odd length or a bad digit. An
// empty text is valid and gives no bytes, so callers that need some have to check.
std::optional<std::string> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long b = std::strtol(pair.c_str(), &end, 16);
        // strtol would accept "+5", "-5" or " 5" as a number, hence the search for those
        // characters. A pair such as "0x" is caught by the first test, because parsing stops at
        // the x.
        if (*end != '\0' || pair.find_first_of("+- ") != std::string::npos)
            return std::nullopt;
        out += char(b);
    }
    return out;
}

// An empty link or log means that the option was not given.
struct Options {
    card::Settings settings;
    std::string link;
    std::string log;
    bool quit_on_eof = false;
};

// Splits "NAME=VALUE" at the first '=' and looks the name up in card::MODES. It returns just for a
// valid mode and ends the process otherwise; with several --mode options the last one decides.
void set_mode(card::Settings& settings, const std::string& arg) {
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    for (const card::ModeName& m : card::MODES) {
        if (name != m.name)
            continue;
        const bool takes_value = m.mode == card::Mode::die_after || m.mode == card::Mode::reply_hex;
        // Refuses a missing value and an unwanted one alike. The '=' itself counts, so "echo=" is
        // an error although nothing follows it.
        if (takes_value != (eq != std::string::npos))
            die(2, "mode " + name + (takes_value ? " needs a value" : " takes no value"));
        settings.mode = m.mode;
        if (m.mode == card::Mode::die_after) {
            char* end = nullptr;
            settings.count = unsigned(std::strtoul(value.c_str(), &end, 10));
            // strtoul stops at the first character it cannot use, so "3x" leaves end on the x and
            // is refused. A count of 0 is refused because main compares with >= and would stop
            // after the first piece anyway.
            if (value.empty() || *end != '\0' || settings.count == 0)
                die(2, "die-after needs a positive number");
        }
        if (m.mode == card::Mode::reply_hex) {
            const auto reply = from_hex(value);
            if (!reply || reply->empty())
                die(2, "reply-hex needs hex bytes");
            settings.reply = *reply;
        }
        return;
    }
    die(2, "unknown mode " + name);
}

void add_file(card::Settings& settings, const std::string& arg) {
    const std::size_t eq = arg.find('=');
    const auto id = from_hex(arg.substr(0, eq));
    // A missing '=' gives npos, which is not 4 either. Past this test the id is four valid hex
    // digits, so the two bytes read below exist.
    if (eq != 4 || !id)
        die(2, "--file needs ID=PATH with a four-digit hex ID");
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in)
        die(1, "cannot read " + arg.substr(eq + 1));
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The size entry and the offset of READ BINARY both have two bytes, so a longer file could be
    // neither announced nor read in full.
    if (content.size() > 0xFFFF)
        die(2, "file " + arg.substr(0, 4) + " is larger than 65535 bytes");
    // "BF01" becomes the bytes BF and 01 and then BF << 8 | 01 = BF01. The casts keep a byte above
    // 7F from turning negative.
    const auto key = std::uint16_t(static_cast<unsigned char>((*id)[0]) << 8 |
                                   static_cast<unsigned char>((*id)[1]));
    // An id given twice serves the content of the later file.
    settings.files[key] = std::move(content);
}

// Handles the arguments in order and stops at the first bad one, so --help has its effect when it
// is reached. Options without a value are dealt with first; the others consume the next argument,
// whatever it looks like.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            usage(stdout);
            std::exit(0);
        }
        if (arg == "--quit-on-eof") {
            o.quit_on_eof = true;
            continue;
        }
        // An unknown option in last place ends up here as well, which is why the message names
        // both causes.
        if (i + 1 >= argc)
            die(2, "unknown option or missing value: " + arg + " (see --help)");
        const std::string value = argv[++i];
        if (arg == "--file")
            add_file(o.settings, value);
        else if (arg == "--mode")
            set_mode(o.settings, value);
        else if (arg == "--fci") {
            o.settings.fci = from_hex(value);
            // The card announces the FCI's length in the single byte after 61, so 255 is the most
            // it can send.
            if (!o.settings.fci || o.settings.fci->size() > 0xFF)
                die(2, "--fci needs up to 255 hex bytes");
        } else if (arg == "--link")
            o.link = value;
        else if (arg == "--log")
            o.log = value;
        else
            die(2, "unknown option " + arg + " (see --help)");
    }
    // Checked after the loop because --file may follow --mode on the command line.
    if (o.settings.mode == card::Mode::one_byte_size)
        for (const auto& [id, content] : o.settings.files)
            if (content.size() > 0xFF)
                die(2, "one-byte-size serves files of up to 255 bytes only");
    return o;
}

bool links_to(const std::string& link, const std::string& target) {
    char buffer[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. The text
    // of the link is compared, not the place it resolves to; a missing path or a plain file gives
    // false.
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 && std::string(buffer, std::size_t(n)) == target;
}

void make_link(const std::string& link, const std::string& slave) {
    struct stat st {};
    // lstat looks at the link itself and so also finds one that leads nowhere, which would make
    // symlink fail below.
    if (lstat(link.c_str(), &st) == 0) {
        struct stat target {};
        // A link left by a killed run leads nowhere, or names this very terminal once the kernel
        // has given out the same number again. Regular files, devices and links to something else
        // that exists are left alone.
        const bool replaceable =
            S_ISLNK(st.st_mode) && (stat(link.c_str(), &target) != 0 || links_to(link, slave));
        if (!replaceable)
            die(1, "refusing to replace " + link);
        if (unlink(link.c_str()) != 0)
            die_errno("cannot remove " + link);
    }
    if (symlink(slave.c_str(), link.c_str()) != 0)
        die_errno("cannot create " + link);
}

// Continues after a short write or an interruption by a signal. On another error the rest of the
// text is dropped without a message, and the emulation goes on.
void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

// The bytes 00 2C become the line "002c", the form in which tests compare pieces.
std::string hex_line(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (const char c : bytes) {
        line += digits[static_cast<unsigned char>(c) >> 4];
        line += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return line + '\n';
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The far end can be opened only after unlockpt, so these calls come before ptsname's path is
    // used.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        die_errno("cannot create a pseudo-terminal");
    // ptsname returns a pointer to storage that a later call may overwrite, so the path is copied.
    const std::string slave = ptsname(master);

    // Holding the far end open keeps the master from seeing a hang-up between
    // the link's exchanges, each of which opens and closes the terminal.
    const int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (held < 0 || tcgetattr(held, &raw) != 0)
        die_errno("cannot open " + slave);
    // Raw, so the terminal itself never echoes or rewrites a byte; 9600 bit/s,
    // so that the link's settings always change something when it opens.
    cfmakeraw(&raw);
    // With both values at 0 a read on the terminal returns at once with what is there, unless the
    // program that opens it sets its own.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    cfsetspeed(&raw, B9600);
    if (tcsetattr(held, TCSANOW, &raw) != 0)
        die_errno("cannot configure " + slave);
    // A host that stops reading would otherwise block the write in the loop, and with it the log
    // and the reaction to signals.
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0)
        die_errno("cannot configure the pseudo-terminal");

    int log = -1;
    if (!options.log.empty()) {
        // Opened for appending, so the lines of earlier runs stay in the file.
        log = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0)
            die_errno("cannot open " + options.log);
    }

    // Signals arrive only inside ppoll, so none is lost between two waits.
    sigset_t blocked;
    sigset_t waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // Keeps the former mask in waiting for ppoll to put in place during each wait. This is done
    // before the link is made, so a signal that arrives early is held back until the loop, and the
    // link is still removed.
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // If the reader of standard output has gone, the write fails instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The link is made before the path is printed, so whoever waits for that first line finds it
    // in place.
    if (!options.link.empty())
        make_link(options.link, slave);
    std::printf("%s\n", slave.c_str());
    // Output to a pipe is buffered in full, and a parent waiting for the path would not see it
    // until the exit.
    std::fflush(stdout);

    card::State state;
    std::string piece;
    std::string out;
    Clock::time_point last_byte;
    unsigned pieces = 0;
    while (!stop_requested) {
        // POLLOUT is requested just while something waits to be sent. A terminal with room is
        // writable at any time, and ppoll would return at once on every pass.
        pollfd fds[2] = {{master, short(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}, {0, POLLIN, 0}};
        timespec wait{};
        if (!piece.empty()) {
            // Waits for the rest of the gap: 12 ms after the last byte, 18 ms are left. A gap
            // already over is raised to zero, since ppoll rejects a negative time.
            const auto left =
                std::max(Clock::duration::zero(), last_byte + PIECE_GAP - Clock::now());
            // tv_sec stays 0, which is enough as long as PIECE_GAP is below one second; tv_nsec
            // may not reach a full second.
            wait.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        }
        // With no piece open there is no time limit, so an idle emulator sleeps until a byte or a
        // signal arrives.
        if (ppoll(fds, options.quit_on_eof ? 2 : 1, piece.empty() ? nullptr : &wait, &waiting) <
            0) {
            // The handler has run by now, and going back to the loop's condition makes
            // stop_requested take effect.
            if (errno == EINTR)
                continue;
            die_errno("poll");
        }
        if (fds[0].revents & POLLIN) {
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                piece.append(buffer, std::size_t(n));
                last_byte = Clock::now();
                // The answer is worked out as the bytes arrive, without waiting for the piece to
                // end; pieces matter for the log and the count alone.
                out += card::receive(options.settings, state,
                                     std::string_view(buffer, std::size_t(n)));
            }
        }
        // Refilled once the last block has gone, so the buffer does not grow while the host is
        // slow.
        if (state.flooding && out.empty())
            out.assign(4096, char(0x55));
        if (!out.empty()) {
            // The terminal may take a part or nothing. What is left stays at the front of out, and
            // POLLOUT tells when there is room.
            const ssize_t n = write(master, out.data(), out.size());
            if (n > 0)
                out.erase(0, std::size_t(n));
        }
        // Tested after the read, so bytes that have just arrived extend the piece instead of
        // starting a new one.
        if (!piece.empty() && Clock::now() - last_byte >= PIECE_GAP) {
            if (log >= 0)
                write_all(log, hex_line(piece));
            piece.clear();
            ++pieces;
            // The piece has been logged before it is counted here, so the log includes the one
            // that ends the run. Leaving by break still removes the link below.
            if (options.settings.mode == card::Mode::die_after && pieces >= options.settings.count)
                break;
        }
        // Without --quit-on-eof ppoll gets the first entry alone, and this one keeps the zero it
        // was set up with. Input that does arrive is read and thrown away; end of file or an error
        // ends the loop.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            if (read(0, buffer, sizeof buffer) <= 0)
                break;
        }
    }

    // Another run may have replaced the link meanwhile, so it is removed only while it still names
    // this terminal.
    if (!options.link.empty() && links_to(options.link, slave))
        unlink(options.link.c_str());
    return 0;
}
