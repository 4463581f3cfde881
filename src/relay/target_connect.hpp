// The connect that each relay makes to its target: the name lookup on the
// blocking pool, then one attempt per address. Knows TCP and name lookups,
// nothing of WebSockets.
#pragma once

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/relay_target.hpp"

namespace pelmora {

// Connects to `target`, resolving host names on the blocking pool. Gives the
// connected socket, with the relay's socket options set, or the failure text
// for the console line.
boost::asio::awaitable<std::variant<boost::asio::ip::tcp::socket, std::string>> connect_to_target(
    SharedRelayTarget target);

}  // namespace pelmora
