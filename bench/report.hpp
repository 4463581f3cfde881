// The report: one Markdown table per run, every figure beside the baselines
// it is judged against (same run), the ratio, the target and met or missed.
#pragma once

#include <iosfwd>

#include "figures.hpp"
#include "options.hpp"

namespace bench {

void print_report(std::ostream& out, const Options& opt, const Figures& figures);

}  // namespace bench
