// The two judges of a request: what becomes of it once its head is read,
// and once its body has been dropped. Every automatic refusal (400, 414,
// 431) is decided here; the conversation (conversation_impl.hpp) only reads
// and writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

namespace pelmora {

// Bodies are never used, so the parser keeps none; a chunked one is
// dropped as it is parsed.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// What becomes of a request: served, dropped, or refused with the server's
// own answer.
struct RequestVerdict {
    enum Action {
        serve,   // route it and answer
        drop,    // no answer at all: the peer left, or spoke HTTP/2
        refuse,  // answer `status` with an empty body, then close
    } action = serve;
    unsigned status = 0;

    friend bool operator==(const RequestVerdict&, const RequestVerdict&) = default;
};

// The read buffer could not grow: the large heads of all connections
// together hold the whole budget.
boost::system::error_code large_head_memory_exhausted();

// The head holds a line folded onto the next (obs-fold: a line that starts
// with a blank). The parser would join it to the line before, but other
// servers and proxies may not, and would read another field, or another
// body framing, than we do (RFC 9112 5.2): refused 400.
boost::system::error_code folded_header_line();

// The head reached its limit past the request line, which the parser had
// taken already: its fields are too large, 431.
boost::system::error_code head_fields_too_large();

// Whether `head` (a complete request head; anything after its blank line
// is not looked at) holds such a line.
bool has_folded_line(std::string_view head);

// The answer to a head that could not be read, by how reading it ended
// (`read_error`, never none) and what is left unread: the peer gone before
// a whole head, and an HTTP/2.0 request line, get none; a head beyond the
// buffer or the budget 431, or 414 while still inside the request line;
// anything else the parser refuses 400.
RequestVerdict verdict_on_read_error(const boost::system::error_code& read_error, std::string_view unread);

// `read_error` is how reading the head ended (none: it is complete in
// `parser`), `unread` what is left in the read buffer. Beyond the read
// errors above, refused are: an over-long target (414), too many header
// lines (431), a body framing that cannot be told for sure (400: a
// Transfer-Encoding that does not end in chunked, RFC 9112 6.3; taken by
// Content-Length, or as no body, its real body would be read as the next
// request), a Transfer-Encoding in an HTTP/1.0 request (400, RFC 9112
// 6.1) or with a chunked that carries parameters (400, it takes none: RFC
// 9112 7), a target in none of the four forms (400, RFC 9112 3.2), a
// missing, repeated or invalid Host (400, RFC 9112 3.2), and a repeated
// Origin (400: two would let two readers see two origins, as two Hosts
// would two hosts).
RequestVerdict judge_request_head(const boost::system::error_code& read_error, std::string_view unread,
                                  const RequestParser& parser);

// How dropping a body ended.
enum class BodyEnd {
    done,       // all of it read: the connection may carry on
    left,       // more of it is to come than we read: answer, then close
    gone,       // the peer left or the read failed: no answer
    malformed,  // a bad chunk: 400
    too_large,  // a chunk line or trailer beyond the head's limits: 431
};

// Once a served request's body has been dropped: a bad chunk is refused 400,
// a chunk line or trailer beyond the head's limits 431, a peer gone is
// dropped; a body done or left is answered.
RequestVerdict judge_body_end(BodyEnd end);

// A chunked body is parsed up to its last chunk only: Beast would merge the
// trailer's fields into the head's. Once the parser has stopped there, the
// read buffer starts at that chunk and holds the whole trailer (the parser
// checks that first); this measures it. nullopt: no complete trailer there.
struct Trailer {
    std::size_t size = 0;   // through the blank line that ends the message
    std::size_t lines = 0;  // field lines in it
};
std::optional<Trailer> measure_trailer(std::string_view from_last_chunk);

}  // namespace pelmora
