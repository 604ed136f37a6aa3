/*
 * Gets a table's newest seconds and camera pictures to its screens, using the table server's JSON
 * API and ffmpeg. recent() marks the grant busy in ReplayCore, then hands prepare() to a thread of
 * work_; prepare() asks for a clip, polls the database until it is ready, makes the VP8 copy and
 * reports back through end_preparation(). Camera pictures go from table_token() through feed() to
 * a shared decoder. One lock guards both the feeds and the cached grants, while the jobs semaphore
 * limits preparations; a slot taken in recent() is given back by the worker, or by recent() if no
 * thread started.
 */
#include "services/replay/replay_core/quick_replay.h"

#include <chrono>
#include <thread>

#include "common/local_http.h"
#include "common/problem_log.h"
#include "common/vp8_encoder.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "services/replay/replay_core/live_frames.h"
#include "services/replay/replay_core/replay_error.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_presence.h"

namespace zivora::replay {
namespace fs = std::filesystem;
namespace {

constexpr const char* kInternalGrantName = "Vista interna de mesa";
constexpr double kTokenMargin = 60;
constexpr std::chrono::seconds kTableCallTimeout{10};
// With the 250 ms pause below, 360 rounds give a clip about 90 s to become ready, plus the time
// the queries take.
constexpr int kExportRounds = 360;
constexpr std::chrono::milliseconds kExportPause{250};
constexpr std::chrono::seconds kCopyLimit{45};

constexpr const char* kPreparing = "Ya se está preparando la repetición";
constexpr const char* kGenericFailure =
    "No se pudo preparar la repetición. Revisa el espacio disponible y vuelve a intentar.";

// The target must end in ".webm": "a1.webm" becomes "a1.partial.webm". Staying in the same folder
// lets the finished file take its final name by a plain rename.
std::string partial_of(const fs::path& target) {
  std::string text = target.string();
  return text.substr(0, text.size() - std::string_view(".webm").size()) + ".partial.webm";
}

std::int64_t unix_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The -y lets a new run overwrite a partial file that an interrupted one left behind; without it
// ffmpeg would refuse the existing file. The copy has no sound (-an) and a steady 30 frames per
// second.
std::vector<std::string> compatible_copy_command(const std::string& ffmpeg, const fs::path& source,
                                                 const fs::path& partial) {
  std::vector<std::string> argv = {ffmpeg, "-hide_banner",  "-loglevel", "error", "-y",
                                   "-i",   source.string(), "-an",       "-vf",   "fps=30"};
  for (std::string& argument : vp8_encoder_arguments("3M", "12"))
    argv.push_back(std::move(argument));
  argv.insert(argv.end(), {"-f", "webm", partial.string()});
  return argv;
}

QuickReplay::QuickReplay(ReplayCore& replay) : replay(replay) {}

// The flag comes first, so a preparation waiting for its clip leaves the loop at its next round.
// The guard is gone when this body ends, before work_ is destroyed and waits for its threads.
QuickReplay::~QuickReplay() {
  stopping_ = true;
  platform::LockGuard guard(lock);
  for (const auto& [grant, feed] : feeds) feed->stop();
}

json::Value QuickReplay::request(const std::string& path, const std::optional<json::Value>& body,
                                 const std::string& key) {
  http::Headers headers{
      {"Authorization", "Bearer " + replay.config.at("apiToken").get<std::string>()},
      {"Content-Type", "application/json"}};
  if (!key.empty()) headers.add("Idempotency-Key", key);
  const auto port = replay.config.find("port");
  try {
    // The port may be configured as text or as a number, and each has its own json_request
    // overload; a missing port means 8765.
    if (port != replay.config.end() && port->is_string())
      return http::json_request(port->get<std::string>(), path, body, headers, kTableCallTimeout);
    const int number = port == replay.config.end() ? 8765 : port->get<int>();
    return http::json_request(number, path, body, headers, kTableCallTimeout);
  } catch (const std::system_error&) {
    // Not the screen's connection: a table server that gave no answer.
    http::rethrow_unanswered(kUnavailable, "Servidor de la mesa " + path);
  } catch (const http::LocalProtocolError&) {
    http::rethrow_unanswered(kUnavailable, "Servidor de la mesa " + path);
  }
}

std::string QuickReplay::table_token(const std::string& table) {
  // Held across the table server's answer: two callers for one table make
  // one grant.
  platform::LockGuard guard(lock);
  const auto found = table_tokens.find(table);
  if (found != table_tokens.end() &&
      found->second.at("expires").get<double>() >= unix_now() + kTokenMargin)
    return found->second.at("token").get<std::string>();
  // Local: the grant is used on this computer only, so the table issues it
  // whether or not the computer has an address on the LAN.
  json::Value answer = request(
      "/api/v1/broadcast-grants",
      json::Value{{"tableId", table}, {"name", kInternalGrantName}, {"hours", 1}, {"local", true}});
  std::string token = answer.at("token").get<std::string>();
  // Reads the value just to check it: an answer without a numeric expiry throws here, before it is
  // cached, instead of failing at each later lookup.
  answer.at("expires").get<double>();
  table_tokens[table] = std::move(answer);
  return token;
}

// The first attempt may use a cached grant that was revoked meanwhile; feed() then throws 401
// through auth(), and the second attempt runs with a new token. A second 401, or another status,
// goes to the caller. The lock is not held while snapshot() waits, so other tables are not held
// up.
std::shared_ptr<const std::string> QuickReplay::table_frame(const std::string& table) {
  for (int attempt = 0;; ++attempt) {
    const std::string token = table_token(table);
    try {
      return feed(token)->snapshot();
    } catch (const ReplayError& error) {
      if (error.status != 401 || attempt > 0) throw;
      forget_table_token(table, token);
    }
  }
}

void QuickReplay::forget_table_token(const std::string& table, const std::string& token) {
  platform::LockGuard guard(lock);
  const auto found = table_tokens.find(table);
  // Another caller may have renewed the grant already. If two callers fail with token A and the
  // first has put B in its place, the second finds B here and leaves it alone.
  if (found != table_tokens.end() && found->second.at("token") == token) table_tokens.erase(found);
}

fs::path QuickReplay::webm_path(const std::string& cid) const {
  return fs::path(replay.config.at("dataDir").get<std::string>()) / "replay-cache" /
         (cid + ".webm");
}

fs::path QuickReplay::compatible_clip(const std::string& cid) {
  const fs::path target = webm_path(cid);
  const auto rows = replay.query("SELECT session_id,status FROM clips WHERE id=?", {cid});
  if (rows.empty() || rows.front().at("status") != "ready")
    throw InvalidValue("Clip no disponible");
  const std::string sid = rows.front().at("session_id").get<std::string>();
  const fs::path data = replay.config.at("dataDir").get<std::string>();
  const fs::path partial = partial_of(target);
  // Both names are registered before ffmpeg writes anything, so that a run which dies halfway
  // leaves no file unknown to the ledger.
  media::register_derived(data, sid, target);
  media::register_derived(data, sid, partial);
  if (media::purged(data, sid)) throw InvalidValue("El plazo de conservación del clip venció");
  std::error_code error;
  // A file under the final name is a complete copy, because the rename below happens after ffmpeg
  // has succeeded. A failed check counts as absent and the copy is made again.
  if (fs::exists(target, error)) return target;

  fs::create_directory(target.parent_path());
  const fs::path source = replay.clip_file(cid);
  const auto result = platform::run(
      compatible_copy_command(ffmpeg_program(replay.config), source, partial), kCopyLimit);
  if (result.timed_out) throw OsError("La copia compatible tardó más de 45 s");
  if (result.exit_code != 0)
    throw InvalidValue("No se pudo preparar el formato compatible con OBS");
  fs::rename(partial, target);
  // The clip's retention may have ended while ffmpeg was running, so it is checked again and the
  // new copy removed.
  if (media::purged(data, sid)) {
    fs::remove(target, error);
    throw InvalidValue("El plazo de conservación del clip venció");
  }
  return target;
}

json::Value QuickReplay::recent(const Grant& grant, const std::string& token,
                                const json::Value& seconds) {
  // Accepts whole numbers, 5 and 120 included; 4, 121, 7.5 and the text "30" get 422.
  if (!seconds.is_number_integer() || seconds.get<std::int64_t>() < 5 ||
      seconds.get<std::int64_t>() > 120)
    throw ReplayError(422, "Elige entre 5 y 120 segundos");
  const int length = int(seconds.get<std::int64_t>());
  // The callback runs under ReplayCore's lock before the state changes, so two presses cannot both
  // pass. Busy is tested before the slot is taken; a refusal for either reason therefore leaves no
  // slot held.
  const std::int64_t revision =
      replay.begin_preparation(grant, length, [this](const json::Value& view) {
        if (view.at("busy").get<bool>()) throw ReplayError(409, kPreparing);
        if (!jobs.try_acquire()) throw ReplayError(429, "Espera a que termine la preparación");
      });
  try {
    work_.start(
        [this, grant, token, length, revision] { prepare(grant, token, length, revision); });
  } catch (...) {
    // No worker exists to end the busy state or return the slot, so both happen here before the
    // error goes on.
    replay.end_preparation(grant, revision, std::nullopt, kGenericFailure);
    jobs.release();
    throw;
  }
  return replay.current(grant);
}

// Runs on a worker thread and turns every failure into a text for the screen. Exactly one of two
// outcomes reaches end_preparation(): a clip, or no clip and an error.
void QuickReplay::prepare(const Grant& grant, const std::string& token, int seconds,
                          std::int64_t revision) {
  std::optional<json::Value> clip;
  std::string error;
  try {
    const auto sessions = replay.query(
        "SELECT id,status FROM sessions WHERE table_id=? ORDER BY created DESC LIMIT 1",
        {grant.table_id});
    if (sessions.empty() || (sessions.front().at("status") != "recording" &&
                             sessions.front().at("status") != "starting"))
      throw InvalidValue("No hay una grabación activa para esta mesa");
    const std::string sid = sessions.front().at("id").get<std::string>();
    if (!replay.session_media_present(sid)) throw InvalidValue(media::kDriveMissing);
    const json::Value timeline = request("/api/v1/sessions/" + sid + "/timeline");
    const json::Value& segments = timeline.at("segments");
    const double end = segments.empty() ? 0.0 : segments.back().at("end").get<double>();
    if (end < 1) throw InvalidValue("Espera a que haya video grabado");

    // With 100 s recorded and 30 asked for, the clip runs from 70 to 100; with 12 s recorded it
    // runs from 0 to 12.
    const json::Value body{
        {"start", std::max(0.0, end - seconds)}, {"end", end}, {"broadcastReplay", true}};
    // Revisions live in memory and start again at 0 with a new state, so the time keeps the keys
    // of separate requests apart.
    const std::string key = "quick-replay:" + grant.id + ":" + std::to_string(revision) + ":" +
                            std::to_string(unix_nanoseconds());
    json::Value made = request("/api/v1/sessions/" + sid + "/clips", body, key);
    const std::string cid = made.at("id").get<std::string>();
    // Checks both numbers now, because end_preparation() computes the duration from them and a
    // throw there would leave the state half written.
    made.at("start").get<double>();
    made.at("end").get<double>();

    bool ready = false;
    for (int round = 0; round < kExportRounds && !ready && !stopping_; ++round) {
      // A grant revoked or expired during the wait ends the preparation here.
      replay.auth(token);
      const auto rows = replay.query("SELECT status FROM clips WHERE id=?", {cid});
      if (rows.empty()) throw NotFound("Clip no disponible");
      const json::Value& status = rows.front().at("status");
      if (status == "ready") {
        ready = true;
      } else if (status == "failed") {
        throw InvalidValue("No se pudo preparar el clip");
      } else {
        std::this_thread::sleep_for(kExportPause);
      }
    }
    if (!ready) throw InvalidValue("La preparación tardó demasiado; vuelve a intentar");
    compatible_clip(cid);
    // Set last, so a failure in any step above, the VP8 copy included, leaves clip empty and the
    // error is shown.
    clip = std::move(made);
  } catch (const InvalidValue& failure) {
    error = failure.what();
  } catch (const http::LocalHttpError& failure) {
    error = "La mesa rechazó la preparación (HTTP " + std::to_string(failure.status()) +
            "). Vuelve a intentar.";
  } catch (...) {
    // The screen gets the general advice; the log keeps the cause.
    log_current_exception("repetición rápida");
    error = kGenericFailure;
  }
  try {
    replay.end_preparation(grant, revision, clip, error);
  } catch (...) {
    // A state that cannot be written has nobody left to tell but the log.
    log_current_exception("repetición rápida");
  }
  // Reached on success and on failure alike; a slot not returned would be lost to later
  // preparations.
  jobs.release();
}

// The token is checked before the map is touched, so a refused one leaves no entry. A missing or
// stopped feed is replaced in its slot, and callers still holding the old one keep it alive
// through their own pointer.
std::shared_ptr<LiveFrames> QuickReplay::feed(const std::string& token) {
  const Grant grant = replay.auth(token);
  platform::LockGuard guard(lock);
  std::shared_ptr<LiveFrames>& slot = feeds[grant.id];
  if (!slot || slot->stopped()) slot = std::make_shared<LiveFrames>(replay, token, work_);
  return slot;
}

}  // namespace zivora::replay
