#pragma once
// The main of a Google Benchmark program whose goal is a ratio of two of its
// benchmarks (ours against a reference tool on the same input): runs them
// all, reports them as usual, then prints each ratio of real times as a
// GOAL line (bench/run-all.sh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "goal_line.h"

namespace zivora::bench {

struct RatioGoal {
  const char* name;
  const char* ours;  // benchmark function names
  const char* theirs;
  double limit;
};

// Keeps each benchmark's real time per iteration beside the console report.
class RealTimes : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own main chooses.
  RealTimes() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  // Units cancel out in a ratio: every benchmark of a program uses one.
  std::map<std::string, double> seconds;
};

inline int run_with_goals(int argc, char** argv, std::initializer_list<RatioGoal> goals) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RealTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  const auto time_of = [&](const char* name) {
    const auto found = times.seconds.find(name);
    return found == times.seconds.end() ? NAN : found->second;
  };
  for (const RatioGoal& goal : goals)
    goal_at_most(goal.name, time_of(goal.ours) / time_of(goal.theirs), goal.limit);
  return 0;
}

}  // namespace zivora::bench
