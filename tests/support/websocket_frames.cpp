// WebSocket frames written and read as a browser and a server do (websocket_frames.hpp).
#include "websocket_frames.hpp"

namespace pelmora::test {

std::string client_frame(int opcode, std::string_view payload, bool fin, bool masked, std::uint32_t mask_key)
{
    std::string frame;
    // FIN is the top bit of the first byte; the opcode is ORed into the low bits as given.
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    unsigned char mask_bit = masked ? 0x80 : 0;
    std::size_t n = payload.size();
    // Lengths under 126 sit in the second byte; up to 65535 take marker 126 and two big-endian
    // bytes, e.g. 300 gives 0x7E 0x01 0x2C; more take 127 and eight.
    if (n < 126) {
        frame.push_back(static_cast<char>(mask_bit | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(mask_bit | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    if (!masked) return frame.append(payload);
    // The key's low byte comes first: 0x11223344 goes out as 44 33 22 11.
    const char mask[4] = {static_cast<char>(mask_key), static_cast<char>(mask_key >> 8),
                          static_cast<char>(mask_key >> 16), static_cast<char>(mask_key >> 24)};
    frame.append(mask, 4);
    std::size_t start = frame.size();
    frame.append(payload);
    for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    return frame;
}

std::string close_payload(std::uint16_t code, std::string_view reason)
{
    // The code goes big-endian before the reason: 1000 becomes 0x03 0xE8.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return payload.append(reason);
}

std::optional<DecodedFrame> decode_frame(std::string_view bytes)
{
    // Nullopt means the bytes hold no whole frame yet.
    if (bytes.size() < 2) return std::nullopt;
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    DecodedFrame decoded;
    Frame& frame = decoded.frame;
    frame.fin = b0 & 0x80;
    frame.opcode = b0 & 0x0F;
    frame.masked = b1 & 0x80;
    std::uint64_t length = b1 & 0x7F;
    // Two bytes, plus 2 or 8 for an extended length, plus 4 for a key: a masked frame with marker
    // 126 has an 8-byte header.
    std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
    if (frame.masked) header += 4;
    if (bytes.size() < header) return std::nullopt;
    if (length >= 126) {
        length = 0;
        for (std::size_t i = 2; i < (frame.masked ? header - 4 : header); ++i) {
            length = (length << 8) | static_cast<unsigned char>(bytes[i]);
        }
    }
    // Subtracting keeps a huge 64-bit length from overflowing the sum.
    if (bytes.size() - header < length) return std::nullopt;
    frame.payload.assign(bytes.substr(header, length));
    if (frame.masked) {
        std::string_view mask = bytes.substr(header - 4, 4);
        for (std::size_t i = 0; i < length; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
    // Bytes used, so a caller can drop them and decode the next frame.
    decoded.size = header + length;
    return decoded;
}

}  // namespace pelmora::test
