// Free loopback ports (ports.hpp).
#include "ports.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmora::test {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

namespace {

// Binds a socket of `family` to every address of it on `port` and lets go:
// whether a listener there could have it now.
bool bindable(int family, std::uint16_t port)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc != 0 && errno == EADDRNOTAVAIL) rc = 0;  // no IPv6 here: nothing to collide with
    }
    ::close(fd);
    return rc == 0;
}

std::uint16_t port_the_kernel_picks()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port: " + reason);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The first port of the range the kernel gives to outgoing connections and
// to a bind of port 0; 0 when it cannot be read.
unsigned first_ephemeral_port()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    range >> low;
    return low;
}

}  // namespace

// The kernel's own pick would be a port of its ephemeral range, and once it
// is let go the kernel may hand it out again before the process it is meant
// for listens on it: to a client's connect, or to another test's pick, in one
// of the test processes running beside this one. Two relays' tests then
// shared one pelmora. So the port is drawn at random from below that range,
// where only listeners that ask for a port by number go, and checked on
// every address pelmora listens on.
std::uint16_t free_port()
{
    constexpr unsigned FIRST = 10000;
    const unsigned low = first_ephemeral_port();
    if (low < FIRST + 1000 || low > 65535) return port_the_kernel_picks();
    static thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> below_ephemeral(FIRST, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<std::uint16_t>(below_ephemeral(pick));
        if (bindable(AF_INET, port) && bindable(AF_INET6, port)) return port;
    }
    return port_the_kernel_picks();
}

bool accepts_connections(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace pelmora::test
