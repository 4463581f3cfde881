// Scenario 6, static: wrk (2 threads, keep-alive) on `/` and `/app/ui.js` at
// each of --static-connections, pelmora and nginx taking turns, and the peak
// memory of each server under that load.
#pragma once

#include "figures.hpp"
#include "relays.hpp"
#include "rig.hpp"

namespace bench {

StaticFigures static_all(Rig& rig);

}  // namespace bench
