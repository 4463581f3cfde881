// The web service's listening sockets and the accept of one connection from
// them, with the options every accepted socket gets.
#pragma once

#include <optional>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pelmora {

// The service's two listening sockets: the configured address, and the
// loopback one beside it (see open_listener).
struct Listener {
    boost::asio::ip::tcp::acceptor first;
    boost::asio::ip::tcp::acceptor second;  // closed when there is none
};

// Where the web service listens: config.toml's `listen_address`, and [::1]
// beside it at the same port, which reaches no further than this machine.
// The start address names localhost, which browsers try as ::1 first, and
// another program listening there would otherwise be handed the password.
// None (or 0.0.0.0) means every IPv4 interface; "::" every interface, IPv4
// and IPv6 (as the system takes it by default), which holds ::1 already, as
// "::1" does: there is no [::1] beside those.
//
// Opens those sockets on `context`, each with a backlog of 128 and
// registered for non-blocking accepts; with `port` 0, the second gets the
// port the system gave the first. An IPv6 one takes IPv6 only
// (IPV6_V6ONLY), whatever the system's default. Where the system lets a
// listener share its address only with connections in TIME_WAIT, they do
// (SO_REUSEADDR), so that a restarted pelmora need not wait for them. A
// socket that cannot be opened ends the program, saying which
// (fatal_service_failure); only the [::1] beside is left out on a system
// without IPv6 (or without ::1).
Listener open_listener(boost::asio::io_context& context, const std::optional<boost::asio::ip::address>& listen_address,
                       unsigned short port);

// The port `listener` took: the one asked for, or the system's choice for 0.
unsigned short listening_port(const Listener& listener);

// The next connection on `listener`, accepted onto `executor`, with the
// options every accepted socket gets. The listener is borrowed: it stays
// the caller's, for the connections after this one, and the caller awaits
// the result before it does anything else with it.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& listener, boost::asio::any_io_executor executor);

}  // namespace pelmora
