// The table review's state and the small operations its parts share: the
// newest-session rule, the purge check and the window view.
#include "services/replay/table_screens_replay/table_review.h"

#include "common/sha256.h"
#include "platform/temporary_files.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/table_screens_replay/review_dvr.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_presence.h"

namespace zivora::table_screens_replay {
namespace fs = std::filesystem;

std::string window_id(const std::string& tag, const std::string& sid,
                      const std::vector<RecordedPart>& parts) {
  json::Value chosen = json::Value::array();
  for (const RecordedPart& part : parts) chosen.push_back(part);
  const json::Value identity = json::Value::array({tag, sid, std::move(chosen)});
  return sha256_hex(json::write(identity, json::kFingerprint)).substr(0, 24);
}

TableReview::TableReview(replay::ReplayCore& replay, const scoreboard::Scoreboard& board)
    : replay(replay),
      board(board),
      data(replay.config.at("dataDir").get<std::string>()),
      cache(data / "table-review-cache"),
      dvr(std::make_unique<ReviewDVR>(*this)) {
  // The review owns its cache: a rendering killed before its rename leaves
  // its partial output, which the ledger keeps as the session's, for good.
  platform::sweep_temporaries(cache, platform::kStaleTemporary,
                              [](std::string_view name) { return name.ends_with(".partial.mp4"); });
}

// The DVR's workers use this component; they are asked to end first.
TableReview::~TableReview() { dvr->close(); }

replay::ReplayError TableReview::error(int status, const std::string& message) {
  return replay::ReplayError(status, message);
}

std::optional<json::Value> TableReview::session(const std::string& table,
                                                const std::optional<std::string>& sid) const {
  const auto rows = replay.query(
      "SELECT id,table_id,status,created,closed,error FROM sessions WHERE table_id=? "
      "ORDER BY created DESC,rowid DESC LIMIT 1",
      {table});
  if (rows.empty()) {
    if (sid && !sid->empty()) throw error(404, "No hay una grabación disponible");
    return std::nullopt;
  }
  json::Value summary = rows.front();
  const std::string id = summary.at("id").get<std::string>();
  if (sid && *sid != id)
    throw error(403, "Solo puedes revisar la partida actual o la última de tu mesa");
  summary["recordingConfirmed"] = summary.at("status") == "recording";
  summary["mediaAvailable"] = !media::purged(data, id);
  return summary;
}

void TableReview::require_media(const std::string& sid) const {
  if (media::purged(data, sid))
    throw error(410, "El plazo de conservación de esta grabación venció");
  if (!replay.session_media_present(sid))
    throw error(media::kDriveMissingStatus, media::kDriveMissing);
}

json::Value TableReview::view(const ReviewWindow& entry) {
  return {{"id", entry.id},
          {"sessionId", entry.session_id},
          {"start", entry.start},
          {"end", entry.end},
          {"url", "/table-review-media/" + entry.session_id + "/" + entry.id +
                      (entry.native ? ".m3u8" : ".mp4")}};
}

}  // namespace zivora::table_screens_replay
