// The templates harness.hpp declares, kept out of its list of what the
// harness offers.
#pragma once

#include <thread>

namespace pelmora::test {

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace pelmora::test
