#pragma once
// What the replay service needs from the table server and the table's
// camera: the administration client, the internal table grant, the live
// JPEG feeds (one per viewer grant), the OBS-compatible VP8 copies and the
// quick replay of the last seconds.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "common/bounded_thread.h"
#include "common/json.h"
#include "platform/mutex.h"
#include "services/replay/replay_core/replay_core.h"

namespace zivora::replay {

class LiveFrames;

// The ffmpeg command that makes the OBS-compatible VP8 copy of a clip.
std::vector<std::string> compatible_copy_command(const std::string& ffmpeg,
                                                 const std::filesystem::path& source,
                                                 const std::filesystem::path& partial);

class QuickReplay {
 public:
  explicit QuickReplay(ReplayCore& replay);
  // Stops the live feeds and the preparations, and waits for them.
  ~QuickReplay();

  // The token of a valid internal table grant ("Vista interna de mesa") for
  // the table, asked of the table server and renewed once fewer than 60 s
  // of it remain. Never handed to a browser.
  std::string table_token(const std::string& table) EXCLUDES(lock);
  // Drops the cached grant of the table when it is still `token`, so that
  // the next table_token() asks for a new one.
  void forget_table_token(const std::string& table, const std::string& token) EXCLUDES(lock);
  // One fresh JPEG of the table's camera, read through the internal grant.
  // A cached grant the table refuses (revoked) is dropped and renewed once.
  std::shared_ptr<const std::string> table_frame(const std::string& table);
  // `replay-cache/<cid>.webm` of the data folder; checks nothing.
  std::filesystem::path webm_path(const std::string& cid) const;
  // Makes sure the VP8 copy of a ready clip exists; its path. InvalidValue
  // "Clip no disponible", "El plazo de conservación del clip venció" or
  // "No se pudo preparar el formato compatible con OBS".
  std::filesystem::path compatible_clip(const std::string& cid);
  // A JSON call to the table server with the administrator credential; GET
  // without body, POST with one. LocalHttpError for a status of 400 or more.
  json::Value request(const std::string& path, const std::optional<json::Value>& body = {},
                      const std::string& key = {});
  // Starts preparing the last `seconds` of the table for the grant's
  // screens; the control view at once.
  json::Value recent(const Grant& grant, const std::string& token, const json::Value& seconds);
  // The live feed of the token's grant, shared by all its viewers.
  std::shared_ptr<LiveFrames> feed(const std::string& token) EXCLUDES(lock);

 private:
  void prepare(const Grant& grant, const std::string& token, int seconds, std::int64_t revision);

  ReplayCore& replay;
  std::counting_semaphore<2> jobs{2};  // running preparations, for the whole service
  platform::Mutex lock;
  std::map<std::string, std::shared_ptr<LiveFrames>> feeds GUARDED_BY(lock);  // by grant id
  std::map<std::string, json::Value> table_tokens GUARDED_BY(lock);           // by table id
  std::atomic<bool> stopping_{false};
  // Last: its end waits for the preparations and the feeds' decoders, which
  // use every member above.
  BoundedThreads work_;
};

}  // namespace zivora::replay
