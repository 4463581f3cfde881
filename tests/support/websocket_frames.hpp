// The WebSocket wire format (RFC 6455, 5.2) as the tests write and read it:
// frames as a browser sends them (masked) or as a server sends them, and a
// decoder for bytes that may stop anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::test {

// WebSocket opcodes.
inline constexpr int CONTINUATION = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9, PONG = 0xA;

inline constexpr std::uint32_t DEFAULT_MASK_KEY = 0x3D21FA37;  // bytes 37 FA 21 3D on the wire

// One frame. `masked` unset gives a server's frame; the key's low byte goes
// on the wire first.
std::string client_frame(int opcode, std::string_view payload, bool fin = true, bool masked = true,
                         std::uint32_t mask_key = DEFAULT_MASK_KEY);

// A Close frame's payload: the code, big-endian, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = "");

struct Frame {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    std::string payload;  // unmasked
};

struct DecodedFrame {
    Frame frame;
    std::size_t size = 0;  // bytes of `bytes` it took, header included
};

// The frame at the start of `bytes`; nullopt while it is not all there.
std::optional<DecodedFrame> decode_frame(std::string_view bytes);

}  // namespace pelmora::test
