// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key (RFC 6455, 4.2.2):
// Base64 of the SHA-1 of the key as received followed by the protocol's GUID.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// Base64 (standard alphabet, padded) of the SHA-1 digest of `bytes`: 28
// characters, from OpenSSL (linked in on Windows as well, for TLS).
std::string sha1_base64(std::string_view bytes);

inline std::string websocket_accept_value(std::string_view key)
{
    static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input;
    input.reserve(key.size() + GUID.size());
    input.append(key).append(GUID);
    return sha1_base64(input);
}

}  // namespace pelmora
