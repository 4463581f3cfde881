// Scenario 7, browser: what a user feels. bench/browser/pointer.mjs drives
// headless Chromium on the client page through pelmora, and then through
// websockify --web serving the same client tree, to one Xvnc; the page moves
// the pointer every 16 ms and the X server's time stamps on the motion events
// give the gaps between arrivals.
#pragma once

#include "figures.hpp"
#include "options.hpp"

namespace bench {

ByLane<BrowserRun> browser_all(const Options& opt);

}  // namespace bench
