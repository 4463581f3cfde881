// Scenario 9, paced input after a busy relay: on each lane's long-lived relay,
// --rtt-rounds round trips, then straight after --jitter-seconds of paced input
// on that lane alone; --jitter-rounds rounds, the lanes taking turns to lead.
// Beside each paced run, what the scheduler tells of it: how long the relay's
// threads waited on a run queue per time slice, and the share of the time in
// which some task on the machine waited for a CPU. A delay that shows in the
// direct lane as well is the machine's, not the relay's.
#pragma once

#include "figures.hpp"
#include "rig.hpp"

namespace bench {

ByLane<JitterRun> jitter_all(Rig& rig);

}  // namespace bench
