// How much a client may send in a request, and for how long it may take,
// keep a connection idle or leave an answer untaken. Beyond these the
// conversation answers (414, 431, 408) or closes; relays have none of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pelmora {

// The request head must fit the read buffer, which starts at 8 KiB and
// grows, by doubling, for a larger head. 8 KiB holds the heads browsers
// send, so most connections never grow it.
inline constexpr std::size_t INITIAL_READ_BUFFER = 8192;
// The sizes below are what README's limits promise users (431 beyond the
// head's two, 414 beyond the target's): a change to one is a change to that
// promise, and to the tests that hold it.
inline constexpr std::size_t MAX_REQUEST_HEAD = 417'792;
inline constexpr std::size_t MAX_HEADER_LINES = 100;
inline constexpr std::size_t MAX_REQUEST_TARGET = 65'534;

// Bodies are never used. Up to this much of one is read and dropped, so
// that the connection can carry on; a request with more of its body still
// to come is answered at once and the connection closed after the answer,
// rather than reading what may be gigabytes only to drop them.
inline constexpr std::size_t MAX_DISCARDED_BODY = 64 * 1024;

// The largest chunk size taken: a body offset is a signed 64-bit number to
// most servers and proxies, so a size beyond it (ffffffffffffffff) is a
// fault or an attempt to desynchronise one of them, and is refused 400.
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 0x7FFF'FFFF'FFFF'FFFF;

// What all connections' read buffers may take together beyond their first
// 8 KiB, that is for large request heads (and trailers) not yet answered.
// A head that would need more is refused with 431, so that a crowd of
// clients sending huge heads slowly cannot take the memory of the machine.
inline constexpr std::size_t MAX_LARGE_HEAD_MEMORY = 64 * 1024 * 1024;

// A connection over TLS holds its TLS state from the handshake on: some
// 86 KiB measured, mostly fixed record buffers (Asio's stream keeps two of
// 17 KiB, its pair of memory BIOs two more) that OpenSSL's own release of
// idle buffers does not reach. Until its first request head is in, each such
// connection takes this share from a budget of its own, and one that finds
// the budget spent is closed before its handshake, so that a crowd that
// shakes hands and waits cannot take the memory of the machine: 2,048 at
// once. Honest clients send their first request right after the handshake
// and hold a share for a round trip. Large heads have their own budget.
inline constexpr std::size_t TLS_CONNECTION_SHARE = 96 * 1024;
inline constexpr std::size_t MAX_TLS_BEFORE_REQUEST_MEMORY = 192 * 1024 * 1024;

// A slow or idle client must not hold a connection for ever. Passed down to
// each conversation as a value: a test build of the program sets shorter
// ones, and the program reads none of its own from anywhere.
struct HttpTimeLimits {
    // A request head is complete within this of its first byte (for a new
    // connection, of the accept), or it is answered 408; a new connection
    // that sends nothing in that time is closed without a word.
    std::chrono::seconds request_head{30};
    // A keep-alive connection idle this long between requests is closed
    // without a word.
    std::chrono::seconds keep_alive_idle{120};
    // Between two reads of a request body that is being dropped; then the
    // connection is closed. The whole body, trailer included, must also
    // have come within `request_head` of its head.
    std::chrono::seconds body_read{30};
    // Between two writes of an answer the client does not take; then the
    // connection is closed.
    std::chrono::seconds response_send{30};
};

}  // namespace pelmora
