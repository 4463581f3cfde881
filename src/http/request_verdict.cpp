// The judges of a request's head and body (request_verdict.hpp).
#include "http/request_verdict.hpp"

#include <iterator>

#include <boost/beast/core/string.hpp>

#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>

#include "http/limits.hpp"
#include "http/request_target.hpp"
#include "text/ascii.hpp"

namespace pelmora {

namespace http = boost::beast::http;

namespace {

// The last transfer coding of the last Transfer-Encoding line is chunked
// with no parameters (the parser has checked it is chunked).
bool ends_in_plain_chunked(boost::beast::string_view value)
{
    std::string_view list(value.data(), value.size());
    std::string_view last =
        trim_blanks(list.substr(list.rfind(',') == std::string_view::npos ? 0 : list.rfind(',') + 1));
    return boost::beast::iequals(last, "chunked");
}

}  // namespace

boost::system::error_code large_head_memory_exhausted()
{
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

boost::system::error_code folded_header_line()
{
    return boost::system::errc::make_error_code(boost::system::errc::bad_message);
}

boost::system::error_code head_fields_too_large()
{
    return boost::system::errc::make_error_code(boost::system::errc::message_size);
}

bool has_folded_line(std::string_view head)
{
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
        if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
        if (head[at + 1] == '\r' || head[at + 1] == '\n') return false;  // the blank line: what follows is a body
    }
    return false;
}

RequestVerdict verdict_on_read_error(const boost::system::error_code& ec, std::string_view unread)
{
    constexpr RequestVerdict drop{RequestVerdict::drop};
    auto refuse = [](unsigned status) { return RequestVerdict{RequestVerdict::refuse, status}; };
    if (ec == large_head_memory_exhausted() || ec == head_fields_too_large()) return refuse(431);
    if (ec == folded_header_line()) return refuse(400);
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return drop;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return drop;
    if (ec == http::error::bad_version) {
        // The parser takes only 1.0 and 1.1; an HTTP/2.0 request line gets no answer.
        std::string_view line = unread.substr(0, unread.find("\r\n"));
        if (line.ends_with(" HTTP/2.0")) return drop;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        // Still inside the request line: it is the target that is too long.
        return refuse(unread.find('\n') == std::string_view::npos ? 414 : 431);
    }
    return refuse(400);
}

RequestVerdict judge_request_head(const boost::system::error_code& read_error, std::string_view unread,
                                  const RequestParser& parser)
{
    if (read_error) return verdict_on_read_error(read_error, unread);
    const auto& request = parser.get();
    auto refuse = [](unsigned status) { return RequestVerdict{RequestVerdict::refuse, status}; };
    if (request.target().size() > MAX_REQUEST_TARGET) return refuse(414);
    if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > MAX_HEADER_LINES) return refuse(431);
    if (auto codings = request.equal_range(http::field::transfer_encoding); codings.first != codings.second) {
        if (request.version() < 11 || !parser.chunked()) return refuse(400);
        if (!ends_in_plain_chunked(std::prev(codings.second)->value())) return refuse(400);
    }
    if (!has_valid_target_form(request)) return refuse(400);
    if (!has_acceptable_host(request)) return refuse(400);
    if (request.count(http::field::origin) > 1) return refuse(400);
    return RequestVerdict{};
}

RequestVerdict judge_body_end(BodyEnd end)
{
    switch (end) {
    case BodyEnd::done:
    case BodyEnd::left: return RequestVerdict{};
    case BodyEnd::gone: return RequestVerdict{RequestVerdict::drop};
    case BodyEnd::malformed: return RequestVerdict{RequestVerdict::refuse, 400};
    case BodyEnd::too_large: return RequestVerdict{RequestVerdict::refuse, 431};
    }
    return RequestVerdict{RequestVerdict::drop};
}

std::optional<Trailer> measure_trailer(std::string_view text)
{
    // The parser stops before the CRLF that ends the chunk before the last.
    std::size_t from = text.starts_with("\r\n") ? 2 : 0;
    std::size_t chunk_line_end = text.find("\r\n", from);
    if (chunk_line_end == std::string_view::npos) return std::nullopt;
    // Where the parser itself found the end: the first blank line after it.
    std::size_t blank = text.find("\r\n\r\n", chunk_line_end);
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view fields = text.substr(chunk_line_end + 2, blank - chunk_line_end);
    Trailer trailer{.size = blank + 4};
    for (std::size_t at = fields.find("\r\n"); at != std::string_view::npos; at = fields.find("\r\n", at + 2)) {
        ++trailer.lines;
    }
    return trailer;
}

}  // namespace pelmora
