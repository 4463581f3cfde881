// A stand-in for a VNC server, on loopback or in the LAN lane's server
// network: it speaks no VNC, only the traffic pattern a scenario needs. Each
// path under test (direct, forwarder, pelmora) gets a server of its own, so
// concurrent scenarios keep their samples apart.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common.hpp"

namespace bench {

enum class ServerMode {
    echo,    // writes back every read
    sink,    // reads the expected byte count, then answers one byte
    source,  // on the first byte read, sends the expected byte count
    paced,   // reads 10-byte stamped records, answers every fourth
    stream,  // streams the screen as fast as it goes, reads records as paced, answers inside the stream
};

inline constexpr std::size_t PACED_RECORD = 10;  // 8-byte send stamp, 2-byte sequence number

// A now_ns() stamp as records and answers carry it, in this machine's order.
inline std::int64_t read_stamp(const char* at)
{
    std::int64_t stamp;
    std::memcpy(&stamp, at, sizeof stamp);
    return stamp;
}

// Paced records as reads bring them, in pieces of any size: whole records are
// taken from the front, the start of one waits for its rest. The client and
// the server both read them this way.
struct PendingRecords {
    std::string bytes;
    std::size_t next = 0;  // the first byte not yet taken
};

// Adds what one read brought; drops the records taken before.
inline void add_read(PendingRecords& pending, const char* data, std::size_t size)
{
    pending.bytes.erase(0, pending.next);
    pending.next = 0;
    pending.bytes.append(data, size);
}

// The next whole record, or nullptr; it stays valid until the next add_read.
inline const char* take_record(PendingRecords& pending)
{
    if (pending.bytes.size() - pending.next < PACED_RECORD) return nullptr;
    const char* record = pending.bytes.data() + pending.next;
    pending.next += PACED_RECORD;
    return record;
}

// An input record as the server saw it: the client's stamp at sending and the
// server's at reading, both now_ns().
struct InputRecord {
    std::int64_t sent_ns = 0, arrived_ns = 0;
};

// The screen stream is a run of segments, each a head (payload length, kind:
// two 32-bit numbers in this machine's order, client and server being one
// process) and its payload: pictures, and now and then an answer to an input
// record, which carries the record and the server's stamp of its sending.
inline constexpr std::size_t SEGMENT_HEAD = 8;
inline constexpr std::uint32_t SEGMENT_PICTURE = 0;
inline constexpr std::uint32_t SEGMENT_ANSWER = 1;
inline constexpr std::size_t PICTURE_SEGMENT = 16 * 1024;  // head included
inline constexpr std::size_t ANSWER_PAYLOAD = PACED_RECORD + 8;

class FakeServer {
public:
    // Listens on `at` (port 0: any free one); the socket belongs to the
    // calling thread's network.
    FakeServer(asio::io_context& ctx, tcp::endpoint at);
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Applies to connections accepted from now on.
    void expect(ServerMode mode, std::uint64_t bytes = 0);

    // The input records received since the last call.
    std::vector<InputRecord> take_input_records();

    std::size_t open_connections() const { return open_.load(); }

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket s);
    // Reads records until the peer goes; every fourth is answered at once,
    // or, with `queue`, handed to the screen stream to send.
    asio::awaitable<void> read_records(tcp::socket& s, std::deque<std::array<char, PACED_RECORD>>* queue);
    asio::awaitable<void> stream(tcp::socket& s);

    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<int> mode_{static_cast<int>(ServerMode::echo)};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::size_t> open_{0};
    std::mutex records_mutex_;
    std::vector<InputRecord> records_;
};

}  // namespace bench
