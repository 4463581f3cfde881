// Scenarios 1 to 4 and 8, over one link per lane, one repetition per call,
// on the rig's network (loopback or a LAN link):
//   down   the server sends --bytes (on a LAN link: --lan-seconds at its
//          rate) as fast as it can;
//   up     the client sends as many in 64 KiB messages;
//   rtt    16-byte ping-pong, --rtt-rounds rounds;
//   paced  one 10-byte input record every 2 ms, every lane at once, the
//          server answering every fourth; one-way delay stamped at the client
//          and read at the server (same process, same clock);
//   stream the paced records for --stream-seconds while the server streams
//          the screen down as fast as the lane takes it, its answers inside
//          the stream; one lane at a time.
#pragma once

#include <string>
#include <vector>

#include "figures.hpp"
#include "rig.hpp"

namespace bench {

DownRun down_once(Rig& rig, const Lane& lane);
UpRun up_once(Rig& rig, const Lane& lane);
Quantiles rtt_once(Rig& rig, const Lane& lane);  // µs
// The lanes run side by side, their phases spread over the interval: each
// lane's delays to the server, ms, one per record. `scenario` names the run
// in --records-file.
std::map<std::string, std::vector<double>> paced_once(Rig& rig, const std::vector<std::string>& lanes, double seconds,
                                                      const std::string& scenario = "paced");

struct StreamOnce {
    StreamRun run;
    std::vector<double> to_server_ms;  // one per record
};
StreamOnce stream_once(Rig& rig, const Lane& lane);

}  // namespace bench
