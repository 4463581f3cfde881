// Entering a network namespace and going back (netns_thread.hpp).
#include "netns_thread.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pelmora::test {

void enter_netns(const std::string& name)
{
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open network namespace " + name + ": " + std::strerror(errno));
    int r = ::setns(fd, CLONE_NEWNET);
    int err = errno;
    ::close(fd);
    if (r != 0) throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(err));
}

InNetns::InNetns(const std::string& name)
{
    if (name.empty()) return;
    back = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (back < 0) {
        throw std::runtime_error(std::string("cannot open this thread's network namespace: ") + std::strerror(errno));
    }
    try {
        enter_netns(name);
    } catch (...) {
        ::close(back);
        throw;
    }
}

InNetns::~InNetns()
{
    if (back < 0) return;
    // Going back to where this thread came from cannot fail for root, who got it here.
    (void)::setns(back, CLONE_NEWNET);
    ::close(back);
}

}  // namespace pelmora::test
