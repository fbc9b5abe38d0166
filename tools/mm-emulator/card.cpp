/*
 * Turns the bytes a host writes into the bytes the emulated card sends back. receive() echoes and
 * gathers them until a five-byte header, with its data for SELECT, is complete; answer() then
 * builds the reply. State lives on between calls, so a command may arrive in fragments. It also
 * ties commands together: SELECT leaves a response for GET RESPONSE and the current file for READ
 * BINARY. Most fault modes branch off where they depart from this path, while the caller has to
 * act on die_after and on the flooding flag.
 */
#include "card.h"

#include <initializer_list>

namespace card {

namespace {

constexpr unsigned char SELECT = 0xA4;
constexpr unsigned char GET_RESPONSE = 0xC0;
constexpr unsigned char READ_BINARY = 0xB0;
constexpr unsigned char PROBE = 0x2C;

// Every answer is a command's header plus, for SELECT, its data.
constexpr std::size_t HEADER = 5;

// Taking unsigned values lets bytes above 7F and computed ones be listed without a narrowing
// error; each is cut to its low eight bits.
std::string bytes(std::initializer_list<unsigned> list) {
    std::string s;
    for (const unsigned b : list)
        s += char(b);
    return s;
}

// The same noise on every run, so fault tests can be repeated.
std::string noise(State& state, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // The multiplication wraps at 32 bits by design. The byte comes from bits 16 to 23,
        // because the lowest bits of such a generator repeat after a few steps.
        state.noise = state.noise * 1103515245u + 12345u;
        s += char(state.noise >> 16);
    }
    return s;
}

std::string fci_of(const Settings& settings, const std::string& file) {
    // A given FCI wins over one_byte_size too. Otherwise a file of 300 bytes (012C) yields 62 04
    // 80 02 01 2C.
    if (settings.fci)
        return *settings.fci;
    const unsigned size = unsigned(file.size());
    if (settings.mode == Mode::one_byte_size)
        return bytes({0x62, 0x03, 0x80, 0x01, size});
    return bytes({0x62, 0x04, 0x80, 0x02, size >> 8, size & 0xFF});
}

// The card's answer after a complete command, procedure byte included.
std::string answer(const Settings& settings, State& state, const std::string& command) {
    // Without the cast a signed char A4 would widen to FFFFFFA4 and match no case.
    const auto at = [&](std::size_t i) { return unsigned(static_cast<unsigned char>(command[i])); };
    switch (at(1)) {
    case SELECT: {
        if (command.size() != HEADER + 2)
            return bytes({0x67, 0x00});
        const auto file = settings.files.find(std::uint16_t(at(5) << 8 | at(6)));
        if (settings.mode == Mode::unknown_file || file == settings.files.end()) {
            // A failed SELECT drops the earlier file, so a following READ BINARY gets 69 86 and
            // not the old content.
            state.selected.reset();
            return bytes({0x6A, 0x82});
        }
        state.selected = file->first;
        state.response = fci_of(settings, file->second);
        return bytes({0x61, unsigned(state.response.size())});
    }
    case GET_RESPONSE: {
        if (state.response.empty())
            return bytes({0x69, 0x85});
        // The response is kept after a wrong length, so the host can ask again with the one named
        // here.
        if (at(4) != state.response.size())
            return bytes({0x6C, unsigned(state.response.size())});
        std::string out = char(GET_RESPONSE) + state.response + bytes({0x90, 0x00});
        state.response.clear();
        return out;
    }
    case READ_BINARY: {
        if (!state.selected)
            return bytes({0x69, 0x86});
        if (settings.mode == Mode::refuse_chunk)
            return bytes({0x6A, 0x82});
        const std::string& file = settings.files.at(*state.selected);
        const std::size_t offset = at(2) << 8 | at(3);
        // An offset equal to the size passes and yields no data, just the status; a larger one
        // would make substr throw.
        if (offset > file.size())
            return bytes({0x6B, 0x00});
        // A length byte of 0 asks for 256 bytes. substr stops at the end of the file: offset 256
        // in a file of 300 bytes gives 44.
        const std::size_t length = at(4) == 0 ? 256 : at(4);
        const std::string status =
            settings.mode == Mode::status_1000 ? bytes({0x10, 0x00}) : bytes({0x90, 0x00});
        return char(READ_BINARY) + file.substr(offset, length) + status;
    }
    default:
        // The probe's instruction among them: not one this card knows.
        return bytes({0x6D, 0x00});
    }
}

} // namespace

std::string receive(const Settings& settings, State& state, std::string_view received) {
    // This mode and reply_hex return before State is touched; the fixed reply goes out once per
    // call, however many bytes came in.
    if (settings.mode == Mode::silent)
        return {};
    if (settings.mode == Mode::reply_hex)
        return settings.reply;
    std::string out;
    for (const char c : received) {
        if (state.muted)
            break;
        out += c;
        if (settings.mode == Mode::flood) {
            // Just the echo is produced here; the caller sees the flag and supplies the filler.
            state.flooding = true;
            continue;
        }
        if (settings.mode == Mode::echo)
            continue;
        state.command += c;
        const std::string& command = state.command;
        if (command.size() < HEADER)
            continue;
        const unsigned char ins = command[1];
        const std::size_t data = static_cast<unsigned char>(command[4]);
        // The size equals HEADER for one byte of the command, so the procedure byte goes out once.
        if (ins == SELECT && data > 0 && command.size() == HEADER) {
            // Procedure byte: the card waits for the command's data.
            out += settings.mode == Mode::garbage ? noise(state, 7) : std::string(1, char(SELECT));
            state.muted = settings.mode == Mode::silent_after_select;
            continue;
        }
        if (ins == SELECT && command.size() < HEADER + data)
            continue;
        // answer() runs in garbage mode as well, so the selection advances as usual although noise
        // replaces its reply.
        const std::string reply = answer(settings, state, command);
        out += settings.mode == Mode::garbage && ins != PROBE ? noise(state, 7) : reply;
        state.command.clear();
    }
    return out;
}

} // namespace card
