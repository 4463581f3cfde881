// The listening sockets opened and one connection accepted (listener.hpp).
#include "connection/listener.hpp"

#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "net/socket_options.hpp"
#include "net/use_tuple.hpp"
#include "platform/platform.hpp"
#include "process/service_failure.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Each step runs only if every step before it succeeded, so the code returned is the first
// failure. The acceptor comes back with it either way, and the caller ends the program on any
// error rather than use it.
std::tuple<boost::system::error_code, tcp::acceptor> open_listening_socket(asio::io_context& context,
                                                                           const asio::ip::address& address,
                                                                           unsigned short port)
{
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor listener(context);
    boost::system::error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) listener.set_option(asio::ip::v6_only(true), ec);
    if (!ec && platform::listener_may_reuse_address()) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(128, ec);
    return {ec, std::move(listener)};
}

// The first address is always opened, and the second, when present, is opened at the first one's
// port. second_may_be_missing marks a second that is the loopback added beside the configured
// address, and only that one may be skipped.
struct ListenAddresses {
    asio::ip::address first;
    std::optional<asio::ip::address> second;
    bool second_may_be_missing = false;  // the [::1] beside
};

ListenAddresses listen_addresses(const std::optional<asio::ip::address>& listen_address)
{
    const asio::ip::address any_v4 = asio::ip::address_v4::any();
    const asio::ip::address loopback_v6 = asio::ip::address_v6::loopback();
    if (!listen_address || *listen_address == any_v4) return {any_v4, loopback_v6, true};
    if (*listen_address == asio::ip::address(asio::ip::address_v6::any())) return {any_v4, *listen_address, false};
    if (*listen_address == loopback_v6) return {loopback_v6, std::nullopt, false};
    return {*listen_address, loopback_v6, true};
}

std::string endpoint_text(const asio::ip::address& address, unsigned short port)
{
    // An IPv6 address is bracketed so the port stays apart from it, as in [::1]:8080.
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(port);
}

// `chosen` says the address came from config.toml, and only then does the message point at
// `listen_address`. Every path ends the program.
[[noreturn]] void listen_failed(const asio::ip::address& address, unsigned short port, boost::system::error_code ec,
                                bool chosen)
{
    std::string message = "Failed to listen on " + endpoint_text(address, port);
    if (chosen && address.is_v6() && address.to_v6().is_link_local()) {
        // The system takes such an address only with the interface it is on,
        // which `listen_address` cannot name.
        fatal_service_failure(message,
                              "a link-local address (fe80::/10) holds only together with the name of its "
                              "interface, which `listen_address` in config.toml cannot give; use another "
                              "address of this machine, or none: " +
                                  platform::describe_os_error(ec));
    }
    if (chosen && ec == boost::system::errc::address_not_available) {
        fatal_service_failure(message, "this machine has no address " + address.to_string() +
                                           " (`listen_address` in config.toml): " + platform::describe_os_error(ec));
    }
    fatal_service_failure(message, ec);
}

}  // namespace

Listener open_listener(asio::io_context& context, const std::optional<asio::ip::address>& listen_address,
                       unsigned short port)
{
    const ListenAddresses addresses = listen_addresses(listen_address);
    const bool chosen = listen_address.has_value();
    auto [ec, first] = open_listening_socket(context, addresses.first, port);
    if (ec) listen_failed(addresses.first, port, ec, chosen);
    // With port 0 the system picks one, say 41234; the second socket is then asked for 41234, so
    // both listen on the same port.
    const unsigned short given = first.local_endpoint(ec).port();
    if (ec) listen_failed(addresses.first, port, ec, chosen);
    if (!addresses.second) return Listener{std::move(first), tcp::acceptor(context)};
    auto [ec2, second] = open_listening_socket(context, *addresses.second, given);
    namespace errc = boost::system::errc;
    // Only these two errors are passed over, and only for the added loopback; the second acceptor
    // is then left closed.
    if (addresses.second_may_be_missing &&
        (ec2 == errc::address_family_not_supported || ec2 == errc::address_not_available)) {
        // A system without IPv6 (or without ::1): nobody can listen there either.
        second = tcp::acceptor(context);
    } else if (ec2) {
        // The added ::1 was not named in config.toml, so its failure is reported without pointing
        // at `listen_address`.
        listen_failed(*addresses.second, given, ec2, chosen && !addresses.second_may_be_missing);
    }
    return Listener{std::move(first), std::move(second)};
}

unsigned short listening_port(const Listener& listener)
{
    boost::system::error_code ec;
    return listener.first.local_endpoint(ec).port();  // bound and listening already: it has one
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_connection(tcp::acceptor& listener,
                                                                                      asio::any_io_executor executor)
{
    // The connection options are set only after a successful accept; on an error the code goes
    // back for the caller to judge.
    auto [ec, socket] = co_await listener.async_accept(std::move(executor), use_tuple);
    if (!ec) set_connection_options(socket);
    co_return std::tuple(ec, std::move(socket));
}

}  // namespace pelmora
