// The slow reader that keeps sending (slow_peer.hpp).
#include "slow_peer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace pelmora::test {

using Clock = std::chrono::steady_clock;

SlowRead read_slowly(Connection& connection, std::size_t rate, Clock::time_point deadline)
{
    SlowRead read;
    // A tenth of `rate` per 100 ms round: 4000 gives 400-byte reads; below 10, one byte.
    std::string buffer(std::max<std::size_t>(1, rate / 10), '\0');
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        pollfd p{connection.fd, POLLIN, 0};
        // A zero timeout: with nothing waiting, the loop goes back to check the deadline instead
        // of blocking.
        if (::poll(&p, 1, 0) <= 0) continue;
        ssize_t n = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
        // Zero is end of stream and a negative result an error such as a reset; both end the read.
        if (n <= 0) {
            read.ended_at = Clock::now();
            break;
        }
        read.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return read;
}

Chatter::Chatter(Connection& connection, std::function<std::string(std::uint64_t)> nth_message)
    : fd(connection.fd), nth(std::move(nth_message)), thread([this] {
          const auto give_up = Clock::now() + 60s;
          std::string unsent;
          for (std::uint64_t next = 0; Clock::now() < give_up;) {
              std::this_thread::sleep_for(100ms);
              // The next message is made only when the last is fully sent, so the bytes go out as
              // one unbroken stream.
              if (unsent.empty()) unsent = nth(next++);
              // A few bytes: a full send buffer would mean a peer that takes nothing.
              ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
              if (n > 0) {
                  unsent.erase(0, static_cast<std::size_t>(n));
              } else if (errno != EAGAIN) {
                  failed_at = Clock::now();
                  return;
              }
          }
      })
{
}

Chatter::Chatter(Connection& connection, std::string every_100ms)
    : Chatter(connection, [bytes = std::move(every_100ms)](std::uint64_t) { return bytes; })
{
}

}  // namespace pelmora::test
