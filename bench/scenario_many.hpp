// Scenario 5, many: N relays opened at once (at most --many-window handshakes
// in flight), each counted open after one 16-byte round trip, then held
// together: the rate of opening, the time to open one, and what each open
// relay costs the relay program in memory and CPU. Each relay program gets a
// fresh process, so its memory grows from that of an idle program.
#pragma once

#include "figures.hpp"
#include "rig.hpp"

namespace bench {

// One repetition for `asked` relays, in every lane that takes part.
ByLane<CrowdRun> many_once(Rig& rig, int asked, std::uint64_t open_file_limit);

}  // namespace bench
