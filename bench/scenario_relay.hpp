// Scenarios 1 to 4, over one link per lane, one repetition per call:
//   down   the server sends --bytes as fast as it can;
//   up     the client sends --bytes in 64 KiB messages;
//   rtt    16-byte ping-pong, --rtt-rounds rounds;
//   paced  one 10-byte input record every 2 ms, every lane at once, the
//          server answering every fourth; one-way delay stamped at the client
//          and read at the server (same process, same clock).
#pragma once

#include <string>
#include <vector>

#include "figures.hpp"
#include "rig.hpp"

namespace bench {

DownRun down_once(Rig& rig, const Lane& lane);
UpRun up_once(Rig& rig, const Lane& lane);
Quantiles rtt_once(Rig& rig, const Lane& lane);  // µs
// The lanes run side by side, their phases spread over the interval; ms.
std::map<std::string, Quantiles> paced_once(Rig& rig, const std::vector<std::string>& lanes);

}  // namespace bench
