// The calling thread moved into a network namespace and back, as the tests
// and the bench both do to open sockets and start processes inside the
// namespaces they make.
#pragma once

#include <string>

namespace pelmora::test {

// Moves the calling thread into namespace `name` (under /run/netns): sockets
// it opens from then on, and processes it starts, belong there. Throws when
// it cannot.
void enter_netns(const std::string& name);

// The calling thread in `name` (empty: it stays where it is) for the guard's
// lifetime, then back where it was. Throws when it cannot enter.
struct InNetns {
    int back = -1;
    explicit InNetns(const std::string& name);
    ~InNetns();
    InNetns(const InNetns&) = delete;
    InNetns& operator=(const InNetns&) = delete;
};

}  // namespace pelmora::test
