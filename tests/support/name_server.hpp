// A name server of the test's own, for a pelmora whose resolv.conf names it:
// it binds port 53 on a loopback address of its own (127.x.y.z, picked at
// random, so tests side by side do not meet), counts the lookups that reach
// it and answers them only once the test lets it. Held, it is a server that
// takes every query and answers none; let go, every name it is asked for is
// 127.0.0.1 (A) and has no IPv6 address (an empty AAAA answer).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmora::test {

struct HeldNameServer {
    int fd = -1;
    std::string address;  // for resolv.conf's nameserver line

    HeldNameServer();
    ~HeldNameServer();
    HeldNameServer(const HeldNameServer&) = delete;
    HeldNameServer& operator=(const HeldNameServer&) = delete;

    // Answers the queries that wait, and from then on each one as it comes.
    void answer();
    // Lookups that reached it so far: one per resolver socket (a lookup asks
    // for A and AAAA over one socket), whether answered or not.
    std::size_t lookups() const;
    // The most lookups whose queries were waiting for an answer at once.
    std::size_t most_waiting() const;

private:
    // A resolver socket: its address and port.
    using Asker = std::pair<std::uint32_t, std::uint16_t>;
    struct Query {
        std::vector<unsigned char> bytes;
        sockaddr_in from;
    };
    void serve(std::stop_token stop);
    void reply(const Query& query);

    mutable std::mutex mutex;
    bool answering = false;
    std::vector<Query> waiting;
    std::set<Asker> askers;  // each lookup's socket, once
    std::size_t most = 0;
    std::jthread thread;
};

}  // namespace pelmora::test
