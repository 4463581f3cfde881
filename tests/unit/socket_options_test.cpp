// The options every accepted and relay socket carries: no delay, and giving
// up on a peer that has vanished.
#include <gtest/gtest.h>

#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "connection/listener.hpp"
#include "relay/target_connect.hpp"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int socket_option(tcp::socket& socket, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
    return value;
}

// A listener for the browser's side and one standing in for the VNC server,
// and what pelmora's accept path and relay connect hand out.
struct Sockets {
    asio::io_context context;
    tcp::acceptor listener{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::acceptor vnc_server{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::optional<tcp::socket> accepted;
    std::optional<tcp::socket> connected;
    std::string failure;
};

asio::awaitable<void> accept_one(std::shared_ptr<Sockets> sockets)
{
    auto [ec, socket] = co_await accept_connection(sockets->listener, sockets->context.get_executor());
    if (ec)
        sockets->failure = ec.message();
    else
        sockets->accepted = std::move(socket);
}

asio::awaitable<void> connect_one(std::shared_ptr<Sockets> sockets)
{
    auto port = sockets->vnc_server.local_endpoint().port();
    auto target = std::make_shared<const RelayTarget>(parse_relay_target("127.0.0.1:" + std::to_string(port)));
    auto result = co_await connect_to_target(target);
    if (auto* socket = std::get_if<tcp::socket>(&result))
        sockets->connected = std::move(*socket);
    else
        sockets->failure = std::get<std::string>(result);
}

// The sockets that the accept path and the relay's connect hand out, as the
// kernel sees them: small writes go out at once, and data that goes
// unacknowledged ends the connection within the two minutes keep-alive
// promises for an idle one.
TEST(SocketOptions, AcceptedAndRelaySocketsSendAtOnceAndGiveUpOnAVanishedPeer)
{
    auto sockets = std::make_shared<Sockets>();
    asio::co_spawn(sockets->context, accept_one(sockets), asio::detached);
    asio::co_spawn(sockets->context, connect_one(sockets), asio::detached);
    tcp::socket browser(sockets->context);
    browser.connect(sockets->listener.local_endpoint());
    sockets->context.run();  // both connects complete in the kernel's backlog
    tcp::socket vnc_side = sockets->vnc_server.accept();

    ASSERT_EQ(sockets->failure, "");
    ASSERT_TRUE(sockets->accepted && sockets->connected);
    EXPECT_EQ(socket_option(*sockets->accepted, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(socket_option(*sockets->connected, IPPROTO_TCP, TCP_NODELAY), 1);
    // The far ends are plain sockets: the option is ours, not a default.
    EXPECT_EQ(socket_option(browser, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(socket_option(vnc_side, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(socket_option(*sockets->accepted, IPPROTO_TCP, TCP_USER_TIMEOUT), 120'000);
    EXPECT_EQ(socket_option(*sockets->connected, IPPROTO_TCP, TCP_USER_TIMEOUT), 120'000);
    EXPECT_EQ(socket_option(browser, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
}

}  // namespace
}  // namespace pelmora
