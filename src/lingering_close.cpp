// The close that drains a connection instead of resetting it (lingering_close.hpp).
#include "lingering_close.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "use_tuple.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Borrows the socket: close_lingering owns it and awaits this to its end.
asio::awaitable<void> drain(tcp::socket& socket)
{
    std::array<char, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return;
    }
}

}  // namespace

asio::awaitable<void> close_lingering(tcp::socket socket)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket.get_executor(), LINGER_TIME_LIMIT);
    co_await (drain(socket) || deadline.async_wait(use_tuple));
    socket.close(ignored);
}

}  // namespace pelmora
