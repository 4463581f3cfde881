// A taken-over connection opened as a WebSocket (taken_over_stream.hpp).
#include "relay/taken_over_stream.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace pelmora {

namespace http = boost::beast::http;

template <class NextLayer>
std::optional<WebSocket<NextLayer>> take_over_as_websocket(NextLayer stream, std::string pending)
{
    std::optional<WebSocket<NextLayer>> ws(std::in_place,
                                           TakenOverStream<NextLayer>{std::move(stream), std::move(pending)});

    // Our own 101 is already on the wire. Beast opens a stream only through a
    // handshake; give it a well-formed request and swallow what it writes.
    http::request<http::empty_body> request{http::verb::get, "/websockify", 11};
    request.set(http::field::host, "pelmora");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    boost::system::error_code ec;
    ws->next_layer().discard_writes = true;
    ws->accept(request, ec);
    ws->next_layer().discard_writes = false;
    if (ec) return std::nullopt;
    return ws;
}

template std::optional<WebSocket<boost::asio::ip::tcp::socket>> take_over_as_websocket(boost::asio::ip::tcp::socket,
                                                                                       std::string);
template std::optional<WebSocket<TlsStream>> take_over_as_websocket(TlsStream, std::string);

}  // namespace pelmora
