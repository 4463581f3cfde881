// Closing a TCP connection without resetting it: a socket closed while its
// receive queue still holds unread bytes makes the kernel answer with a
// reset, which throws away whatever was still queued towards the peer (the
// end of an answer, the last of a relay's bytes). So the sending side is
// shut down first, and what the peer still sends is read and dropped until
// its end of stream, an error or the time limit, and only then is the
// socket closed. Over TLS, our close_notify goes first, and the peer's is
// waited for as the drain is.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/tls_stream.hpp"

namespace pelmora {

// How long a closing connection is drained while the peer shows no sign of
// taking in what is still on its way to it. A peer that reads what is on its
// way and closes when it meets the end of stream (every browser and VNC
// server) ends the wait itself, long before; the limit holds only a peer that
// goes on sending and never closes. A peer that is still taking in the last
// bytes, on a slow link or at a slow pace, is waited for while it does, up to
// LINGER_TIME_CAP in all: where the system tells (Linux), by what it
// acknowledges and by its receive window moving on; and while something is
// still unacknowledged, by what it still sends and by the system backing off
// its retransmissions (a lossy link), whose silence is waited out for a whole
// retransmission timeout. There is no limit on the bytes drained: a peer
// that sends fast would reach it soonest, exactly the busy peer whose unsent
// tail a reset would throw away.
inline constexpr std::chrono::seconds LINGER_TIME_LIMIT{2};
inline constexpr std::chrono::seconds LINGER_TIME_CAP{30};

boost::asio::awaitable<void> close_lingering(boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> close_lingering(TlsStream stream);

}  // namespace pelmora
