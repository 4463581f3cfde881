// The answer that hands a connection over to WebSocket: a 101 with the
// accept value, and nothing after its head. Its own answer, not a Response:
// it has no body, no length and no keep-alive, and what follows it on the
// connection is no longer HTTP.
#pragma once

#include <cstddef>
#include <string>

#include "http/head_writer.hpp"

namespace pelmora {

inline constexpr std::size_t WEBSOCKET_ACCEPT_SIZE = 28;

struct Upgrade {
    std::string websocket_accept;  // Sec-WebSocket-Accept, WEBSOCKET_ACCEPT_SIZE characters
};

// Writes the 101 head (always HTTP/1.1: only such a request is offered an
// upgrade) into `out`; returns the bytes used. An accept value of another
// size is a bug of ours and throws std::length_error.
std::size_t format_upgrade_head(const Upgrade& upgrade, ResponseHead& out);

}  // namespace pelmora
