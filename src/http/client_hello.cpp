// A TLS client's ClientHello, sized and read whole (client_hello.hpp).
#include "http/client_hello.hpp"

#include <algorithm>

#include "net/use_tuple.hpp"

namespace pelmora {

namespace {

constexpr unsigned char HANDSHAKE_RECORD = 22;
constexpr unsigned char CLIENT_HELLO = 1;
constexpr std::size_t RECORD_HEADER = 5;
constexpr std::size_t MESSAGE_HEADER = 4;
// A record's largest payload before encryption, which a ClientHello's is.
constexpr std::size_t MAX_RECORD_PAYLOAD = 16 * 1024;

unsigned char byte_at(std::string_view bytes, std::size_t i)
{
    return static_cast<unsigned char>(bytes[i]);
}

}  // namespace

HelloProgress scan_client_hello(std::string_view bytes)
{
    // The message's own header, gathered across records: it may be split too.
    unsigned char header[MESSAGE_HEADER] = {};
    std::size_t message_seen = 0;
    std::size_t record = 0;
    for (;;) {
        if (bytes.size() - record < RECORD_HEADER) return HelloProgress::incomplete;
        // No other record may come before the hello is whole; the version's
        // first byte is 3 for every TLS and SSL 3.
        if (byte_at(bytes, record) != HANDSHAKE_RECORD || byte_at(bytes, record + 1) != 3) {
            return HelloProgress::refused;
        }
        const std::size_t length = std::size_t{byte_at(bytes, record + 3)} << 8 | byte_at(bytes, record + 4);
        // An empty handshake record is forbidden.
        if (length == 0 || length > MAX_RECORD_PAYLOAD) return HelloProgress::refused;
        const std::size_t record_end = record + RECORD_HEADER + length;
        if (record_end > MAX_CLIENT_HELLO_RECORDS) return HelloProgress::refused;
        const std::size_t here = std::min(length, bytes.size() - record - RECORD_HEADER);
        for (std::size_t i = 0; i < here && message_seen + i < MESSAGE_HEADER; ++i) {
            header[message_seen + i] = byte_at(bytes, record + RECORD_HEADER + i);
        }
        message_seen += here;
        if (message_seen >= MESSAGE_HEADER) {
            if (header[0] != CLIENT_HELLO) return HelloProgress::refused;
            const std::size_t body = std::size_t{header[1]} << 16 | std::size_t{header[2]} << 8 | header[3];
            if (body > MAX_CLIENT_HELLO) return HelloProgress::refused;
            if (message_seen >= MESSAGE_HEADER + body) return HelloProgress::complete;
        }
        if (here < length) return HelloProgress::incomplete;
        record = record_end;
    }
}

boost::asio::awaitable<bool> read_client_hello(boost::asio::ip::tcp::socket& socket, ReadBuffer& buffer)
{
    for (;;) {
        const HelloProgress progress = scan_client_hello(buffered(buffer));
        if (progress != HelloProgress::incomplete) co_return progress == HelloProgress::complete;
        // At most 20 KiB are kept: the buffer grows to 32 KiB at most.
        if (read_room(buffer) == 0 && grow_read_buffer(buffer) != Growth::grown) co_return false;
        auto [ec, n] = co_await socket.async_read_some(buffer.bytes.prepare(read_room(buffer)), use_tuple);
        if (ec) co_return false;
        buffer.bytes.commit(n);
    }
}

}  // namespace pelmora
