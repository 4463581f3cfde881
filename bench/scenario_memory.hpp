// Scenario 11, memory: what pelmora's RSS does under a burst and after it.
// Each part gets a fresh pelmora, its RSS read at the start, under the load
// and 10 s after the load has ended:
//   burst  wrk on `/` for --memory-burst-seconds, a new connection for each
//          request, --memory-connections at a time (the peak sampled meanwhile);
//   relays --memory-relays idle relays opened together, then closed;
//   heads  --memory-heads connections that each send 411 KB of a request
//          head and never finish it, held open (the peak sampled), then
//          closed.
#pragma once

#include "figures.hpp"
#include "rig.hpp"

namespace bench {

ByLane<MemoryRun> memory_once(Rig& rig);

}  // namespace bench
