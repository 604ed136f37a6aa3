// The construction of the replay service, which builds the components it
// hosts. Above those components, which call back into the service's state
// and answers below them.
#include <iostream>

#include "common/random.h"
#include "common/sqlite.h"
#include "services/replay/obs/installation.h"
#include "services/replay/replay_core/frame_index.h"
#include "services/replay/replay_core/quick_replay.h"
#include "services/replay/replay_core/replay.h"
#include "services/replay/scoreboard/scoreboard.h"
#include "services/replay/table_screens_replay/table_live.h"
#include "services/replay/table_screens_replay/table_review.h"
#include "shared/media/media_ledger.h"

namespace zivora::replay {
namespace fs = std::filesystem;
namespace {

fs::path database_of(const json::Value& config) {
  return fs::weakly_canonical(fs::path(config.at("dataDir").get<std::string>())) / "zud.avorir";
}

// The pass only removes what older versions left behind and the service
// needs nothing from it: a database still busy after the pass's own wait, or
// a damaged one, leaves the leftovers for a later start instead of stopping
// this one.
void discard_leftovers(const fs::path& data) {
  try {
    storage::discard_legacy_cache(data);
  } catch (const sqlite::Error& error) {
    std::cerr << "Limpieza de caché de revisión pospuesta: " << error.what() << std::endl;
  } catch (const fs::filesystem_error& error) {
    std::cerr << "Limpieza de caché de revisión pospuesta: " << error.what() << std::endl;
  }
}

}  // namespace

Replay::Replay(json::Value& config, Clock clock)
    : config(config),
      clock(std::move(clock)),
      database(database_of(config)),
      instance_id(hex(random_bytes(12))) {
  discard_leftovers(config.at("dataDir").get<std::string>());
  quick = std::make_unique<QuickReplay>(*this);
  installation = std::make_unique<obs::Installation>(*this);
  scoreboard = std::make_unique<::zivora::scoreboard::Scoreboard>(*this);
  table_review = std::make_unique<table_screens::TableReview>(*this);
  table_live = std::make_unique<table_screens::TableLive>(*this);
}

Replay::~Replay() = default;

}  // namespace zivora::replay
