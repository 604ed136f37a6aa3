// The replay service above the components it hosts: it builds them, each
// with the ReplayCore it lives in and the components it asks.
#include "services/replay/replay/replay.h"

#include "services/replay/obs/installation.h"
#include "services/replay/scoreboard/scoreboard.h"
#include "services/replay/table_screens_replay/table_live.h"
#include "services/replay/table_screens_replay/table_review.h"

namespace zivora::replay {

Replay::Replay(json::Value& config, Clock clock)
    : ReplayCore(config, std::move(clock)),
      installation(std::make_unique<obs::Installation>(*this)),
      scoreboard(std::make_unique<::zivora::scoreboard::Scoreboard>(*this, *installation)),
      table_review(std::make_unique<table_screens_replay::TableReview>(*this, *scoreboard)),
      table_live(
          std::make_unique<table_screens_replay::TableLive>(*this, *table_review, *scoreboard)) {}

Replay::~Replay() = default;

}  // namespace zivora::replay
