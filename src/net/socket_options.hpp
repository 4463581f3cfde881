// Options on the sockets of a relay and of every accepted connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace pelmora {

// Keep-alive probes on an idle connection: the first after a minute of
// silence, then every 10 s; six unanswered ones end it, so a peer that
// vanished without a word (a laptop put to sleep, lost Wi-Fi) is noticed
// within about two minutes instead of holding its relay for ever.
inline constexpr int KEEP_ALIVE_IDLE_SECONDS = 60;
inline constexpr int KEEP_ALIVE_INTERVAL_SECONDS = 10;
inline constexpr int KEEP_ALIVE_PROBES = 6;

// The same two minutes for a connection that is not idle: probes go out only
// while nothing sent is unacknowledged, so a peer that vanished while data
// was on its way to it (a busy desktop) would otherwise be retried for about
// 15 minutes.
inline constexpr int UNACKNOWLEDGED_DATA_SECONDS =
    KEEP_ALIVE_IDLE_SECONDS + KEEP_ALIVE_INTERVAL_SECONDS * KEEP_ALIVE_PROBES;

// Right after the accept, and on the relay's connection to the VNC server
// right after the connect: small writes (a key press, a pointer move) leave
// at once instead of waiting behind the peer's delayed acknowledgement, and
// keep-alive probes and the bound on unacknowledged data find a peer that is
// gone.
void set_connection_options(boost::asio::ip::tcp::socket& socket);

}  // namespace pelmora
