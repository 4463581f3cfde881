// The conversation built for the program's TCP sockets and TLS over them, and the parts of a
// turn that need no stream (conversation.hpp, conversation_impl.hpp).
#include "http/conversation_impl.hpp"

#include <boost/beast/core/string.hpp>

namespace pelmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Only the first Expect field is looked at, and its value is matched without regard to case, so
// 100-Continue counts too.
bool expects_continue(const http::request_header<>& request)
{
    auto it = request.find(http::field::expect);
    return it != request.end() && boost::beast::iequals(it->value(), "100-continue");
}

}  // namespace

// The handler is called exactly once for each served head. An Upgrade answer to a request that was
// not offered one throws, so it never reaches the relay.
PreparedAnswer prepare_answer(const RequestHandler& handler, const RequestParser& parser,
                              const ConnectionFacts& connection)
{
    const auto& request = parser.get();
    // parser.is_done() right after the head means no body follows, as with no Content-Length or
    // Content-Length: 0. A request with Content-Length: 5 is not offered an upgrade.
    bool upgrade_offered =
        request.version() == 11 && request.find(http::field::upgrade) != request.end() && parser.is_done();
    // Version 10 maps to minor 0 and any other version to 1, so the answer is framed as HTTP/1.0
    // or HTTP/1.1. keep_alive follows Beast's reading of the Connection field for that version.
    PreparedAnswer prepared{.answer = handler(request, connection, upgrade_offered),
                            .head_request = request.method() == http::verb::head,
                            .http_minor = request.version() == 10 ? 0 : 1,
                            .keep_alive = request.keep_alive(),
                            .expects_continue = expects_continue(request)};
    if (std::holds_alternative<Upgrade>(prepared.answer) && !upgrade_offered) {
        throw std::logic_error("an upgrade answered to a request not offered one");
    }
    return prepared;
}

// A Connection field is written only where it departs from the version's default. HTTP/1.1 closing
// gets close, HTTP/1.0 staying open gets keep-alive, and every other case gets none.
std::size_t format_answer_head(const PreparedAnswer& prepared, ResponseHead& out)
{
    if (const auto* upgrade = std::get_if<Upgrade>(&prepared.answer)) return format_upgrade_head(*upgrade, out);
    ConnectionHeader connection = ConnectionHeader::none;
    if (prepared.http_minor == 1 && !prepared.keep_alive) connection = ConnectionHeader::close;
    if (prepared.http_minor == 0 && prepared.keep_alive) connection = ConnectionHeader::keep_alive;
    return format_response_head(std::get<Response>(prepared.answer), prepared.http_minor, connection, out);
}

// The explicit template argument is needed: without it, overload resolution would prefer this
// non-template overload again and the call would recurse. Each wrapper thus builds one instance of
// the template.
asio::awaitable<ConnectionEnd> converse(tcp::socket& stream, ReadBuffer& buffer,
                                        std::shared_ptr<const RequestHandler> handler, ConnectionFacts connection,
                                        HttpTimeLimits limits, ConversationDeadline& deadline)
{
    return converse<tcp::socket>(stream, buffer, std::move(handler), connection, limits, deadline);
}

asio::awaitable<ConnectionEnd> converse(TlsStream& stream, ReadBuffer& buffer,
                                        std::shared_ptr<const RequestHandler> handler, ConnectionFacts connection,
                                        HttpTimeLimits limits, ConversationDeadline& deadline)
{
    return converse<TlsStream>(stream, buffer, std::move(handler), connection, limits, deadline);
}

asio::awaitable<ConnectionEnd> write_refusal(tcp::socket& stream, ReadBuffer& buffer, unsigned status,
                                             std::chrono::seconds send_limit, ConversationDeadline& deadline)
{
    return write_refusal<tcp::socket>(stream, buffer, status, send_limit, deadline);
}

asio::awaitable<ConnectionEnd> write_refusal(TlsStream& stream, ReadBuffer& buffer, unsigned status,
                                             std::chrono::seconds send_limit, ConversationDeadline& deadline)
{
    return write_refusal<TlsStream>(stream, buffer, status, send_limit, deadline);
}

}  // namespace pelmora
