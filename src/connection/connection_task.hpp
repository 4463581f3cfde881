// The task of one accepted connection: its deadline and the watchdog that
// keeps it, the first-byte split between plain HTTP and TLS, the TLS
// handshake, the facts the handler is told of the connection, and its end
// once the conversation (http/conversation.hpp) is over: closed, answered
// 408, or handed to a relay (relay/relay.hpp).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/handler.hpp"
#include "http/limits.hpp"
#include "process/quiet_memory.hpp"
#include "net/tls_context_holder.hpp"
#include "relay/relay_target.hpp"

namespace pelmora {

// Serves one accepted connection until it closes or is handed to a relay,
// which then holds `open`. With `tls`, the first byte decides which of the
// two schemes the connection speaks; the head limit counts from the accept
// across that byte, the TLS handshake and the first request head. The
// handler answers its requests; the relay target goes to the relay of an
// upgrade it answers.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, OpenConnection open,
                                              std::shared_ptr<const RequestHandler> handler,
                                              SharedRelayTarget relay_target, SharedTlsContext tls,
                                              HttpTimeLimits limits);

}  // namespace pelmora
