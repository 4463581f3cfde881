// The name server of the test's own (name_server.hpp).
#include "name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace pelmora::test {

namespace {

// Packs a querier's address and port, both kept in network byte order, into one key; the key is
// only compared, never printed or sent.
std::pair<std::uint32_t, std::uint16_t> asker(const sockaddr_in& from)
{
    return {from.sin_addr.s_addr, from.sin_port};
}

// The lookups a set of waiting queries belongs to: their sockets, each once.
std::size_t lookups_among(const auto& queries)
{
    // Distinct keys only, so the A and AAAA queries of one resolver socket count once: two lookups
    // waiting with both their queries (four queries) give 2.
    std::set<std::pair<std::uint32_t, std::uint16_t>> from;
    for (const auto& query : queries) from.insert(asker(query.from));
    return from.size();
}

}  // namespace

HeldNameServer::HeldNameServer()
{
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        where.sin_addr.s_addr =
            htonl(0x7f000000u | std::uniform_int_distribution<std::uint32_t>(0x010101, 0xfefefe)(random));
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
            fd = s;
            char text[INET_ADDRSTRLEN];
            address = ::inet_ntop(AF_INET, &where.sin_addr, text, sizeof text);
        } else {
            ::close(s);
        }
    }
    // `serve` reads `fd`, so its thread may start only once a socket is bound.
    if (fd < 0) throw std::runtime_error("no loopback address for a name server");
    thread = std::jthread([this](std::stop_token stop) { serve(stop); });
}

HeldNameServer::~HeldNameServer()
{
    // The thread has to be joined before `fd` closes, or `serve` could still be polling it.
    thread.request_stop();
    thread.join();
    ::close(fd);
}

void HeldNameServer::answer()
{
    std::vector<Query> held;
    {
        std::lock_guard lock(mutex);
        // Setting `answering` under the same lock that empties `waiting` means a query arriving
        // later is answered at once by `serve` and never left in the list. The replies are sent
        // outside the lock.
        answering = true;
        held.swap(waiting);
    }
    for (const Query& query : held) reply(query);
}

std::size_t HeldNameServer::lookups() const
{
    std::lock_guard lock(mutex);
    return askers.size();
}

std::size_t HeldNameServer::most_waiting() const
{
    std::lock_guard lock(mutex);
    return most;
}

void HeldNameServer::serve(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms timeout lets a stop request end the loop within about that long, even when no
        // query arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        // 512 bytes is the classic limit for a DNS message over UDP; a longer datagram would be
        // cut short by `recvfrom`.
        Query query{std::vector<unsigned char>(512), sockaddr_in{}};
        socklen_t from_size = sizeof query.from;
        ssize_t n = ::recvfrom(fd, query.bytes.data(), query.bytes.size(), 0, reinterpret_cast<sockaddr*>(&query.from),
                               &from_size);
        if (n < 12) continue;  // not even a header
        query.bytes.resize(static_cast<std::size_t>(n));
        bool now;
        {
            std::lock_guard lock(mutex);
            // Every asker is recorded, answered or not, so `lookups()` also counts lookups that
            // were held.
            askers.insert(asker(query.from));
            now = answering;
            if (!now) {
                waiting.push_back(query);
                // For example, two lookups each waiting with their A and AAAA queries put four
                // queries in `waiting`, and `most` becomes 2.
                most = std::max(most, lookups_among(waiting));
            }
        }
        if (now) reply(query);
    }
}

void HeldNameServer::reply(const Query& query)
{
    // The question as it came (one name, its type and class), then for A one
    // answer that points back at the question's name.
    const auto& q = query.bytes;
    // The name begins after the 12-byte header and is walked label by label; each length byte is
    // followed by that many bytes, and a zero byte ends the name.
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) at += q[at] + 1u;
    // A query too short for the zero byte plus its 2-byte type and 2-byte class gets no reply.
    if (at + 5 > q.size()) return;
    const std::size_t question_end = at + 5;
    const bool type_a = q[at + 1] == 0 && q[at + 2] == 1;
    std::vector<unsigned char> answer(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(question_end));
    answer[2] = 0x81;  // a response, recursion desired
    answer[3] = 0x80;  // recursion available, no error
    // One question, and either one answer or none; for a type other than A the reply is a success
    // with no records.
    answer[4] = 0, answer[5] = 1;
    answer[6] = 0, answer[7] = type_a ? 1 : 0;
    for (int i = 8; i < 12; ++i) answer[i] = 0;
    if (type_a) {
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
        answer.insert(answer.end(), std::begin(record), std::end(record));
    }
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&query.from), sizeof query.from);
}

}  // namespace pelmora::test
