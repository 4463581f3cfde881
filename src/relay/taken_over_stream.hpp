// The connection of an accepted WebSocket handshake once the HTTP layer has
// let go of it: its stream (the TCP socket, or TLS over it) plus whatever the
// HTTP layer had already read past the handshake request (a client may send
// its first frame in the same packet). Reads drain those bytes first, so
// nothing is lost. Once the relay has ended (`stopped`), reads and writes
// fail at once.
//
// Beast's websocket::stream only opens through a handshake that writes its
// own 101 response; our 101 has already gone out, so while `discard_writes`
// is set writes are swallowed and Beast's handshake leaves no trace on the
// wire: take_over_as_websocket below does exactly that.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/tls_stream.hpp"

namespace pelmora {

template <class NextLayer>
struct TakenOverStream {
    using executor_type = typename NextLayer::executor_type;

    NextLayer stream;
    std::string pending;  // read ahead by the HTTP layer, not yet consumed
    std::size_t pending_offset = 0;
    bool discard_writes = false;
    bool stopped = false;  // the relay has ended: reads and writes fail at once

    executor_type get_executor() { return stream.get_executor(); }

    template <class MutableBuffers>
    std::size_t take_pending(const MutableBuffers& buffers)
    {
        std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(pending) + pending_offset);
        pending_offset += n;
        if (pending_offset == pending.size()) {
            std::string().swap(pending);
            pending_offset = 0;
        }
        return n;
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                if (stopped) {
                    fail_at_once(std::move(handler));
                    return;
                }
                if (pending.empty()) {
                    stream.async_read_some(b, std::move(handler));
                    return;
                }
                std::size_t n = take_pending(b);
                boost::asio::post(stream.get_executor(),
                                  boost::asio::append(std::move(handler), boost::system::error_code{}, n));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (stopped) {
                    fail_at_once(std::move(handler));
                    return;
                }
                stream.async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

    template <class Handler>
    void fail_at_once(Handler handler)
    {
        boost::asio::post(
            stream.get_executor(),
            boost::asio::append(std::move(handler), boost::asio::error::operation_aborted, std::size_t{0}));
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec)
    {
        ec = {};
        if (!pending.empty()) return take_pending(buffers);
        return stream.read_some(buffers, ec);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers)
    {
        return or_throw([&](boost::system::error_code& ec) { return this->read_some(buffers, ec); });
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec)
    {
        ec = {};
        if (discard_writes) return boost::asio::buffer_size(buffers);
        return stream.write_some(buffers, ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers)
    {
        return or_throw([&](boost::system::error_code& ec) { return this->write_some(buffers, ec); });
    }

    // Beast's synchronous stream concept asks for throwing forms too; the
    // handshake in take_over_as_websocket only calls the ones that give the
    // error back.
    template <class Operation>
    static std::size_t or_throw(Operation operation)
    {
        boost::system::error_code ec;
        std::size_t n = operation(ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

// The TCP socket under either stream.
template <class NextLayer>
boost::asio::ip::tcp::socket& tcp_socket(TakenOverStream<NextLayer>& taken)
{
    return boost::beast::get_lowest_layer(taken.stream);
}

// What Beast calls to drop the connection on a timeout or a failed handshake.
template <class NextLayer>
void beast_close_socket(TakenOverStream<NextLayer>& taken)
{
    boost::system::error_code ignored;
    tcp_socket(taken).close(ignored);
}

// After the closing handshake (or on failing the connection) the server ends
// the TCP connection first: its sending side is shut down here, at once.
// Beast's own teardown would then wait for the browser's end of stream (over
// TLS, for its close_notify), so a client that never closes its side would
// keep the relay, and the VNC server's connection, open. The socket is closed
// by the relay's lingering close, which waits for that end of stream a
// bounded time: closed here, with bytes of the browser's still unread, it
// would answer with a reset that can throw away the Close frame just written.
// Over TLS nothing happens here: the lingering close sends close_notify
// first, which a TCP shutdown now would leave no way out.
template <class NextLayer>
void teardown(boost::beast::role_type, TakenOverStream<NextLayer>& taken, boost::system::error_code& ec)
{
    if constexpr (std::is_same_v<NextLayer, boost::asio::ip::tcp::socket>) {
        boost::system::error_code ignored;
        taken.stream.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    ec = {};
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, TakenOverStream<NextLayer>& taken, TeardownHandler&& handler)
{
    boost::system::error_code ec;
    teardown(role, taken, ec);
    boost::asio::post(taken.stream.get_executor(), boost::asio::append(std::forward<TeardownHandler>(handler), ec));
}

// The browser's side of a relay, as Beast's WebSocket stream in the server role.
template <class NextLayer>
using WebSocket = boost::beast::websocket::stream<TakenOverStream<NextLayer>, false>;

// Opens the WebSocket on a connection whose 101 has already gone out, with the
// bytes the HTTP layer read past the handshake request in front. Nothing goes
// on the wire. Empty when Beast refuses to open the stream. Built for the
// TCP socket and for TLS over it (taken_over_stream.cpp).
template <class NextLayer>
std::optional<WebSocket<NextLayer>> take_over_as_websocket(NextLayer stream, std::string pending);

extern template std::optional<WebSocket<boost::asio::ip::tcp::socket>> take_over_as_websocket(
    boost::asio::ip::tcp::socket, std::string);
extern template std::optional<WebSocket<TlsStream>> take_over_as_websocket(TlsStream, std::string);

}  // namespace pelmora
