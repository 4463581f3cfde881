// The 101 head (upgrade.hpp).
#include "http/upgrade.hpp"

#include <stdexcept>
#include <string_view>

#include "http/date.hpp"

namespace pelmora {

namespace {

template <class Sink>
constexpr void put_upgrade_head(Sink& out, std::string_view accept, std::string_view date)
{
    // The status line is fixed, so only the accept value and the date vary from one 101 head to
    // another.
    out.put("HTTP/1.1 101 Switching Protocols\r\n");
    put_header(out, "connection", "upgrade");
    put_header(out, "upgrade", "websocket");
    put_header(out, "sec-websocket-accept", accept);
    put_header(out, "date", date);
    out.put("\r\n");
}

constexpr std::size_t upgrade_head_size()
{
    HeadMeasure head;
    // Both varying values are filled to their exact sizes, so this is the size of every 101 head,
    // not just an upper bound.
    put_upgrade_head(head, head_filler(WEBSOCKET_ACCEPT_SIZE), head_filler(HTTP_DATE_SIZE));
    return head.size;
}

static_assert(upgrade_head_size() <= MAX_RESPONSE_HEAD, "the 101 head does not fit its buffer");

}  // namespace

std::size_t format_upgrade_head(const Upgrade& upgrade, ResponseHead& out)
{
    // Equality rather than a maximum: the measure assumed exactly WEBSOCKET_ACCEPT_SIZE
    // characters.
    if (upgrade.websocket_accept.size() != WEBSOCKET_ACCEPT_SIZE) {
        throw std::length_error("a Sec-WebSocket-Accept value of the wrong size");
    }
    HttpDate date = current_http_date();
    HeadCopy head{out};
    put_upgrade_head(head, upgrade.websocket_accept, date.view());
    return head.size;
}

}  // namespace pelmora
