// Scenario 9, paced input after a busy relay (scenario_jitter.hpp).
#include "scenario_jitter.hpp"

#include <algorithm>

#include "scenario_relay.hpp"

namespace bench {

// Each round rotates the lane list before running it, so a different lane leads each time. With
// lanes a, b, c, round one runs b, c, a and round two runs c, a, b. Each lane gets its round trips
// first and then its paced run straight after, with no pause between them.
ByLane<JitterRun> jitter_all(Rig& rig)
{
    const Options& opt = rig.opt;
    ByLane<JitterRun> result;
    auto names = rig.relay_lanes(true);
    // The "fwd" lane is dropped here, so only the lanes that remain get a jitter run.
    names.erase(std::remove(names.begin(), names.end(), "fwd"), names.end());
    for (int round = 0; round < opt.jitter_rounds; ++round) {
        log("-- jitter round " + std::to_string(round + 1) + " of " + std::to_string(opt.jitter_rounds));
        // The empty check keeps `begin() + 1` from running past the end when no lane remains.
        if (!names.empty()) std::rotate(names.begin(), names.begin() + 1, names.end());
        for (const auto& name : names) {
            const Lane& lane = rig.lanes.at(name);
            JitterRun run;
            run.rtt_p50_us = rtt_once(rig, lane).p50;
            SchedStat s0 = lane.sched();
            double pressure0 = cpu_pressure_seconds();
            auto t0 = Clock::now();
            auto samples = paced_once(rig, {name}, opt.jitter_seconds, "jitter");
            // This turns CPU pressure into a share of the paced run's wall time. For example, 0.3
            // s of pressure over a 10 s run gives 0.03, which the log shows as 3.0 %.
            double pressure = (cpu_pressure_seconds() - pressure0) / seconds_between(t0, Clock::now());
            SchedStat s1 = lane.sched();
            run.paced_ms = quantiles_of(samples[name]);
            // When the relay got no new time slices, the wait per slice is left at JitterRun's
            // default instead of dividing by zero.
            if (s1.slices > s0.slices)
                run.relay_wait_us = (s1.waited_s - s0.waited_s) * 1e6 / static_cast<double>(s1.slices - s0.slices);
            run.cpu_pressure = pressure;
            auto records = static_cast<double>(samples[name].size());
            log("  jitter " + name + ": relay's threads ran " + fmt((s1.run_s - s0.run_s) * 1e3, 1) + " ms in " +
                std::to_string(s1.slices - s0.slices) + " time slices (" +
                fmt(static_cast<double>(s1.slices - s0.slices) / records, 2) + " per record), waited " +
                fmt(run.relay_wait_us, 1) + " µs per slice for a CPU; some task waited for a CPU " +
                fmt(100 * pressure, 1) + " % of the time");
            result[name].push_back(run);
        }
    }
    return result;
}

}  // namespace bench
