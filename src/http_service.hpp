// The HTTP front: the router, the accept loop and the per-connection task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "app_config.hpp"
#include "http_response.hpp"
#include "origin_policy.hpp"
#include "relay.hpp"
#include "worker_pool.hpp"

namespace pelmora {

// The request head must fit the read buffer, which starts at 8 KiB.
inline constexpr std::size_t INITIAL_READ_BUFFER = 8192;
inline constexpr std::size_t MAX_REQUEST_HEAD = 417'792;
inline constexpr std::size_t MAX_HEADER_LINES = 100;
// Longer request targets are answered 414.
inline constexpr std::size_t MAX_REQUEST_TARGET = 65'534;

// A slow or idle client must not hold a connection for ever: a request head
// is complete within 30 s of its first byte (for a new connection, of the
// accept), and a keep-alive connection idle for 120 s between requests is
// closed. A begun head that runs out of time is answered 408; an idle
// connection is closed without a word. Relays have no such limits. (Defined
// apart so that a test build of the program can shorten them.)
extern const std::chrono::seconds REQUEST_HEAD_TIME_LIMIT;
extern const std::chrono::seconds KEEP_ALIVE_IDLE_LIMIT;

// What the handlers need of the configuration, taken from it once at start.
// Read-only and shared by every connection; the password is not in it.
struct Router {
    SharedRelayTarget relay_target;  // vnc_server_addr, parsed
    OriginPolicy origin_policy;      // which pages and host names may open a relay
};

Router build_router(const AppConfig& config);

// Which handler answers: the WebSocket endpoint for GET/HEAD on exactly
// /websockify, 405 for other methods there, the web client for the rest.
Response dispatch(const Router& router, const boost::beast::http::request_header<>& request,
                  bool upgrade_offered);

// Serves one accepted connection until it closes or is handed to a relay.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

// The next connection on `listener`, accepted onto `executor`, with the
// options every accepted socket gets.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& listener, boost::asio::any_io_executor executor);

// Accepts connections without end, handing them to the workers in turn; each
// connection stays on its worker's thread for life.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor& listener,
                                        std::shared_ptr<const Router> router, WorkerPool& workers);

}  // namespace pelmora
