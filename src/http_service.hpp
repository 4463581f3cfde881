// The HTTP front: the router, the accept loop and the per-connection task.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "app_config.hpp"
#include "http_response.hpp"

namespace pelmora {

// The request head must fit the read buffer, which starts at 8 KiB.
inline constexpr std::size_t INITIAL_READ_BUFFER = 8192;
inline constexpr std::size_t MAX_REQUEST_HEAD = 417'792;
inline constexpr std::size_t MAX_HEADER_LINES = 100;
// Longer request targets are answered 414.
inline constexpr std::size_t MAX_REQUEST_TARGET = 65'534;

struct Router {
    AppConfig config;  // read-only; each WebSocket handshake gets its own copy
};

Router build_router(AppConfig config);

// Which handler answers: the WebSocket endpoint for GET/HEAD on exactly
// /websockify, 405 for other methods there, the web client for the rest.
Response dispatch(const Router& router, const boost::beast::http::request_header<>& request,
                  bool upgrade_offered);

// Serves one accepted connection until it closes or is handed to a relay.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

// Accepts connections without end, each served on a strand of `workers`.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor& listener,
                                        std::shared_ptr<const Router> router, boost::asio::io_context& workers);

}  // namespace pelmora
