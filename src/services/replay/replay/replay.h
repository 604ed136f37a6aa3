#pragma once
// The replay service: its state (ReplayCore, below the components) and the
// components it hosts, which it builds: the broadcast-laptop installation,
// the scoreboard, and the table screens' review and delayed live view.
// Request threads reach it through their listener.
#include <memory>

#include "services/replay/replay_core/replay_core.h"

namespace zivora::obs {
class Installation;
}
namespace zivora::scoreboard {
class Scoreboard;
}
namespace zivora::table_screens_replay {
class TableReview;
class TableLive;
}  // namespace zivora::table_screens_replay

namespace zivora::replay {

class Replay : public ReplayCore {
 public:
  // The state as ReplayCore reads it, then the components. Starts no
  // thread.
  explicit Replay(json::Value& config, Clock clock = monotonic_now);
  ~Replay();

  // Destroyed before the state they call back into.
  const std::unique_ptr<obs::Installation> installation;
  const std::unique_ptr<::zivora::scoreboard::Scoreboard> scoreboard;
  // The table screens' review (its DVR is closed first when the service
  // stops) and their delayed live view (closed next).
  const std::unique_ptr<table_screens_replay::TableReview> table_review;
  const std::unique_ptr<table_screens_replay::TableLive> table_live;
};

}  // namespace zivora::replay
