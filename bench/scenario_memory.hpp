// Scenario 11, memory: what pelmora's RSS does under a burst and after it.
// Each part gets a fresh pelmora, its RSS read at the start, under the load
// and 10 s after the load has ended:
//   burst  wrk on `/` for --memory-burst-seconds, a new connection for each
//          request, --memory-connections at a time (the peak sampled meanwhile);
//   relays --memory-relays idle relays opened together, then closed, twice;
//   wss-relays the same over TLS;
//   tls-byte, tls-handshake  --memory-relays connections to pelmora with
//          https on that send only the byte 0x16, or that finish the TLS
//          handshake and send nothing, held open, then closed;
//   tls-hello  --memory-heads that send 120 KB of a 131 KB ClientHello and
//          never end it;
//   heads  --memory-heads connections that each send 411 KB of a request
//          head and never finish it, held open (the peak sampled), then
//          closed.
#pragma once

#include "figures.hpp"
#include "rig.hpp"

namespace bench {

ByLane<MemoryRun> memory_once(Rig& rig);

}  // namespace bench
