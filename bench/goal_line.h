#pragma once
// A benchmark's verdict on one goal, in the line that bench/run-all.sh
// collects: "GOAL <name> <figure> <goal> <met|missed>".
#include <cstdio>

namespace zivora::bench {

// A figure that must stay at or below `limit`; NaN when nothing was
// measured, which misses it.
inline void goal_at_most(const char* name, double figure, double limit) {
  std::printf("GOAL %s %.3f <=%g %s\n", name, figure, limit, figure <= limit ? "met" : "missed");
}

}  // namespace zivora::bench
