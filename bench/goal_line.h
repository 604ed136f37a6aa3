#pragma once
// A benchmark's verdict on one goal, in the line that bench/run-all.sh
// collects: "GOAL <name> <figure> <goal> <verdict>", the verdict "met",
// "missed", or words saying why the run cannot judge it.
#include <cstdio>
#include <string>

namespace zivora::bench {

// A figure that must stay at or below `limit`; NaN when nothing was
// measured, which misses it.
inline void goal_at_most(const char* name, double figure, double limit) {
  std::printf("GOAL %s %.3f <=%g %s\n", name, figure, limit, figure <= limit ? "met" : "missed");
}

// A figure that must reach at least `limit`; NaN misses it too.
inline void goal_at_least(const char* name, double figure, double limit) {
  std::printf("GOAL %s %.3f >=%g %s\n", name, figure, limit, figure >= limit ? "met" : "missed");
}

// A goal whose verdict its caller worked out: `met` or not.
inline void goal_judged(const char* name, double figure, const char* goal, bool met) {
  std::printf("GOAL %s %.3f %s %s\n", name, figure, goal, met ? "met" : "missed");
}

// A goal this run does not judge (what it would have needed was missing,
// or the run was disturbed), with the reason as its verdict.
inline void goal_unjudged(const char* name, double figure, const char* goal,
                          const std::string& why) {
  std::printf("GOAL %s %.3f %s %s\n", name, figure, goal, why.c_str());
}

}  // namespace zivora::bench
