#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The marking module's side of the line: a smart card answering ISO/IEC 7816-4
// commands byte by byte as under T=0, plus the fault modes tests ask for.
namespace card {

enum class Mode {
    normal,
    silent,              // never sends anything, not even the echo
    echo,                // echoes every byte and answers nothing
    unknown_file,        // every SELECT answers 6A 82
    refuse_chunk,        // READ BINARY answers 6A 82
    status_1000,         // READ BINARY ends with 10 00
    one_byte_size,       // the size entry is 80 01 and one byte
    garbage,             // fixed noise instead of every answer but the probe's
    silent_after_select, // nothing at all from the SELECT data on
    flood,               // after the first echo, sends filler without end
    die_after,           // exits after N pieces (N in Settings::count)
    reply_hex,           // answers every read of bytes with Settings::reply
};

struct ModeName {
    const char* name;
    Mode mode;
    const char* help;
};

// Every mode with its command-line name; "die-after" and "reply-hex" take a
// value after '='.
inline constexpr ModeName MODES[] = {
    {"normal", Mode::normal, "answers as the module does (the default)"},
    {"silent", Mode::silent, "never sends anything, not even the echo"},
    {"echo", Mode::echo, "echoes every byte, answers nothing"},
    {"unknown-file", Mode::unknown_file, "every SELECT FILE answers 6A 82"},
    {"refuse-chunk", Mode::refuse_chunk, "READ BINARY answers 6A 82 instead of data"},
    {"status-1000", Mode::status_1000, "READ BINARY ends with status 10 00"},
    {"one-byte-size", Mode::one_byte_size, "FCI size entry 80 01 nn (files up to 255 bytes)"},
    {"garbage", Mode::garbage, "fixed noise instead of every answer except the probe's"},
    {"silent-after-select", Mode::silent_after_select, "nothing at all from the SELECT data on"},
    {"flood", Mode::flood, "after the first echo, sends 55 bytes without end"},
    {"die-after", Mode::die_after, "die-after=N: exits after N pieces, closing its terminal"},
    {"reply-hex", Mode::reply_hex, "reply-hex=HEX: answers every read of bytes with HEX only"},
};

struct Settings {
    Mode mode = Mode::normal;
    unsigned count = 0;                         // die-after
    std::string reply;                          // reply-hex
    std::optional<std::string> fci;             // FCI sent for every file instead of its own
    std::map<std::uint16_t, std::string> files; // file id -> content
};

struct State {
    std::string command;                   // bytes of the command being received
    std::optional<std::uint16_t> selected; // current file
    std::string response;                  // waiting for GET RESPONSE
    bool muted = false;
    bool flooding = false;
    std::uint32_t noise = 1;
};

// What the card sends back for `bytes` received, in order.
std::string receive(const Settings& settings, State& state, std::string_view bytes);

} // namespace card
