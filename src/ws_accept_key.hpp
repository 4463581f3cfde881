// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key (RFC 6455, 4.2.2):
// Base64 of the SHA-1 of the key as received followed by the protocol's GUID.
// Implemented once per crypto provider (OpenSSL here, the system's own on
// Windows).
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// Always 28 characters.
std::string websocket_accept_value(std::string_view key);

}  // namespace pelmora
