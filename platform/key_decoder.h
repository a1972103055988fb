// The terminal's key sequences turned into the PC's key bytes: characters as
// they are, extended keys as 0 and their scan code, a typed NUL as 0 and 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quoll::platform {

class KeyDecoder {
public:
    // How long a lone Esc waits for the rest of a sequence before it is the
    // key 27, and how long a sequence cut short waits before it is dropped.
    static constexpr std::uint64_t LONE_ESCAPE_NS = 80'000'000;
    static constexpr std::uint64_t CUT_SEQUENCE_NS = 500'000'000;

    // Decodes bytes read at now_ns, appending key bytes to out. A sequence
    // that the bytes end in the middle of waits for the next read.
    void feed(const std::uint8_t* in, std::size_t n, std::uint64_t now_ns, std::string& out);
    // Input was looked for and none came: a lone Esc that waited long
    // enough becomes 27, a cut sequence that did is dropped.
    void idle(std::uint64_t now_ns, std::string& out);
    bool pending() const { return state_ != State::text; }
    // Sequences dropped: unknown, overlong or cut short.
    std::uint32_t dropped() const { return dropped_; }

private:
    static constexpr int SEQUENCE_MAX = 32;
    enum class State : std::uint8_t { text, escape, csi, ss3, skip };

    void byte(std::uint8_t b, std::uint64_t now_ns, std::string& out);
    void finish(std::uint8_t final_byte, std::string& out);
    void drop();

    State state_ = State::text;
    std::uint8_t sequence_[SEQUENCE_MAX] = {};
    int length_ = 0;
    std::uint64_t since_ = 0;
    std::uint32_t dropped_ = 0;
};

} // namespace quoll::platform
