// A TLS client's first message, the ClientHello, read whole by us before
// OpenSSL sees any of it: its size is checked from the record and handshake
// headers, so a hello larger than any browser sends is refused after its
// first nine bytes instead of being buffered whole (OpenSSL would take up to
// 131 KB of it, per connection, for as long as the client dribbled it), and
// what a large one takes beyond the read buffer's first 8 KiB comes out of
// the large-head budget like a large request head.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/read_buffer.hpp"

namespace pelmora {

// The largest ClientHello body taken. Browsers send 0.5-2 KB (about 1.8 KB
// with a post-quantum key share, one more such share would add 1.2-1.6 KB);
// 16 KiB, a TLS record's largest payload, leaves them eight times that and
// still fits one record.
inline constexpr std::size_t MAX_CLIENT_HELLO = 16 * 1024;
// The records that carry it, their 5-byte headers included: room for a
// hello split into small records, as some clients do to slip past filters,
// without letting a million one-byte records through.
inline constexpr std::size_t MAX_CLIENT_HELLO_RECORDS = 20 * 1024;

enum class HelloProgress { incomplete, complete, refused };

// What `bytes`, the first a client sent, say of its ClientHello: refused as
// soon as a header shows it is none, or too large; complete once every byte
// of the message is in.
HelloProgress scan_client_hello(std::string_view bytes);

// Reads into `buffer`, which holds the connection's first bytes (a TLS
// record's first byte among them), until the ClientHello is in whole,
// growing it within the large-head budget. False when the client leaves,
// sends no acceptable hello, or the budget is spent. Borrows both.
boost::asio::awaitable<bool> read_client_hello(boost::asio::ip::tcp::socket& socket, ReadBuffer& buffer);

}  // namespace pelmora
