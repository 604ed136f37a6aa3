#pragma once
// A stand-in server that answers late: its handler waits, but no longer
// than its server runs, so that the stand-in's end never waits for the rest.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/http_server.h"

namespace zivora::testing {

inline void answer_late(const http::Response& response, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + wait;
  for (Clock::time_point now = Clock::now(); now < until && !response.stopping();
       now = Clock::now())
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
}

}  // namespace zivora::testing
