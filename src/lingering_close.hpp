// Closing a TCP connection without resetting it: a socket closed while its
// receive queue still holds unread bytes makes the kernel answer with a
// reset, which throws away whatever was still queued towards the peer (the
// end of an answer, the last of a relay's bytes). So the sending side is
// shut down first, and what the peer still sends is read and dropped until
// its end of stream, an error or a bound, and only then is the socket closed.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pelmora {

// How long, and how much, a closing connection is drained at most.
inline constexpr std::chrono::seconds LINGER_TIME_LIMIT{1};
inline constexpr std::size_t LINGER_BYTE_LIMIT = 1024 * 1024;

boost::asio::awaitable<void> close_lingering(boost::asio::ip::tcp::socket socket);

}  // namespace pelmora
