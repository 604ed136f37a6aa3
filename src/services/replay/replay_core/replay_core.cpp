/*
 * Keeps the playback state of each viewer grant in memory and answers questions about grants,
 * clips and media folders from the table server's database, which it opens read-only. A request
 * first turns its token into a Grant with auth(), then reads the state with current() or changes
 * it with command(). The stored record holds a position and the moment it was true; view() works
 * out the present from the two, so no timer runs. Each change raises the revision, by which stale
 * commands and late preparations are recognised. lock_ guards the states, and diagnostics have a
 * lock of their own.
 */
#include "services/replay/replay_core/replay_core.h"

#include <chrono>
#include <cmath>
#include <iostream>

#include "common/config_text.h"
#include "common/random.h"
#include "common/resolved_path.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "contract/identity/installation_identity.h"
#include "platform/errors.h"
#include "services/replay/replay_core/frame_index.h"
#include "services/replay/replay_core/quick_replay.h"
#include "services/replay/replay_core/replay_error.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_locations.h"
#include "shared/media/media_presence.h"

namespace zivora::replay {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPackagedFfmpeg = "/usr/bin/ffmpeg";
constexpr std::chrono::seconds kQueryBusyTimeout{5};
// The catalog lists the newest 200 ready clips of a table; older ones are left out of the list,
// though clip() still finds them by id.
constexpr int kCatalogLimit = 200;

// The order of the tests matters: is_number() is also true for integers, so testing it first would
// bind them as doubles and lose precision above 2^53. Booleans become 1 or 0, and arrays and
// objects are refused.
void bind(sqlite::Statement& statement, int index, const json::Value& value) {
  if (value.is_null()) {
    statement.bind(index, nullptr);
  } else if (value.is_boolean()) {
    statement.bind(index, value.get<bool>() ? 1 : 0);
  } else if (value.is_number_integer()) {
    statement.bind(index, value.get<std::int64_t>());
  } else if (value.is_number()) {
    statement.bind(index, value.get<double>());
  } else if (value.is_string()) {
    statement.bind(index, value.get<std::string>());
  } else {
    throw TypeError("parámetro de consulta no admitido");
  }
}

// The table server's origin as the screens reach it.
std::string table_server_base(const json::Value& config) {
  // The first setting that is not empty wins: publicBaseUrl whole, otherwise an address built from
  // lanHost, then host, and the port.
  std::string base = config_text(config, "publicBaseUrl", "");
  if (base.empty()) {
    std::string host = config_text(config, "lanHost", "");
    if (host.empty()) host = config_text(config, "host", "127.0.0.1");
    base = "http://" + host + ":" + config_text(config, "port", "8765");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, since clips() appends a path that begins with one.
  return base;
}

// Compares as doubles, so a screen may send 3 or 3.0 for a stored 3; the text "3" does not match.
bool same_number(const json::Value& sent, const json::Value& stored) {
  return sent.is_number() && sent.get<double>() == stored.get<double>();
}

// The two times come from different clocks: anchor from clock(), for playback, and expires from
// the grant, compared with unix_now(). They must not be mixed.
json::Value new_state(double anchor, double expires) {
  return json::Value{{"clipId", nullptr}, {"position", 0.0},     {"duration", 0.0},
                     {"paused", true},    {"rate", 1.0},         {"revision", 0},
                     {"mode", "live"},    {"autoReturn", false}, {"busy", false},
                     {"error", ""},       {"anchor", anchor},    {"expires", expires}};
}

// A null member counts as missing, whereas json's own value() would throw on converting the null
// to a number or a boolean.
template <class T>
T member_or(const json::Value& record, const char* key, T fallback) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return fallback;
  return found->get<T>();
}

// With create off, a missing database is an error instead of a new empty file. While another
// process holds a lock, a query waits up to 5 s before it fails.
sqlite::Connection read_only(const fs::path& database) {
  return sqlite::Connection::open(
      database, {.read_only = true, .busy_timeout = kQueryBusyTimeout, .create = false});
}

fs::path database_of(const json::Value& config) {
  return fs::weakly_canonical(fs::path(config.at("dataDir").get<std::string>())) / "zud.avorir";
}

// The pass only removes what older versions left behind and the service
// needs nothing from it: a database still busy after the pass's own wait, or
// a damaged one, leaves the leftovers for a later start instead of stopping
// this one.
void discard_leftovers(const fs::path& data) {
  try {
    media::discard_legacy_cache(data);
  } catch (const sqlite::Error& error) {
    std::cerr << "Limpieza de caché de revisión pospuesta: " << error.what() << std::endl;
  } catch (const fs::filesystem_error& error) {
    std::cerr << "Limpieza de caché de revisión pospuesta: " << error.what() << std::endl;
  }
}

}  // namespace

// A missing, empty or non-text setting falls back to the packaged program.
std::string ffmpeg_program(const json::Value& config) {
  const auto configured = config.find("ffmpeg");
  if (configured != config.end() && configured->is_string() &&
      !configured->get<std::string>().empty())
    return configured->get<std::string>();
  return kPackagedFfmpeg;
}

PrivateFfmpegInput live_stream_input(
    const json::Value& config, const std::string& token,
    const std::vector<std::pair<std::string, std::string>>& options) {
  const auto port = config.find("port");
  // A number is written out as digits and a text is taken as it is; a missing or null port means
  // 8765.
  const std::string number = port == config.end() || port->is_null() ? "8765"
                             : port->is_string()                     ? port->get<std::string>()
                                                                     : port->dump();
  return private_ffmpeg_input(
      "http://127.0.0.1:" + number + "/broadcast-media/" + token + "/live.ts", "http,tcp", options);
}

// QuickReplay comes last because it keeps a reference to this object and reads its config. The 12
// random bytes give an identifier of 24 hex digits, new at each start; as states are not kept
// across a restart, it tells equal revisions of two runs apart.
ReplayCore::ReplayCore(json::Value& config, Clock clock)
    : config(config),
      clock(std::move(clock)),
      database(database_of(config)),
      instance_id(hex(random_bytes(12))) {
  discard_leftovers(config.at("dataDir").get<std::string>());
  quick = std::make_unique<QuickReplay>(*this);
}

// Defined here, where the includes above make QuickReplay and FrameIndex complete types, as
// unique_ptr needs to delete them.
ReplayCore::~ReplayCore() = default;

// Each call opens its own connection, so threads share none, and sees what the table server has
// committed by then. All rows are copied to JSON before the connection closes, so a query should
// limit its own result.
std::vector<json::Value> ReplayCore::query(const std::string& sql,
                                           const std::vector<json::Value>& parameters) const {
  sqlite::Connection connection = read_only(database);
  sqlite::Statement statement = connection.prepare(sql);
  // SQLite numbers its parameters from 1, the vector from 0.
  for (std::size_t i = 0; i < parameters.size(); ++i) bind(statement, int(i + 1), parameters[i]);
  std::vector<json::Value> rows;
  while (statement.step()) rows.push_back(statement.row().to_json());
  return rows;
}

bool ReplayCore::root_present(const fs::path& root) const {
  // The table server made the identifier; read each time, so that one it
  // made after this service started counts at once.
  const fs::path data = resolved_path(config.at("dataDir").get<std::string>());
  return media::media_root_present(root, data, identity::recorded_installation_id(data));
}

void ReplayCore::require_root(const fs::path& root) const {
  if (!root_present(root)) throw ReplayError(media::kDriveMissingStatus, media::kDriveMissing);
}

// Answers false for an absent drive, where session_dir() throws; the caller can then choose its
// own message.
bool ReplayCore::session_media_present(std::string_view sid) const {
  sqlite::Connection connection = read_only(database);
  return root_present(media::session_root(config, connection, sid));
}

fs::path ReplayCore::session_dir(std::string_view sid) const {
  sqlite::Connection connection = read_only(database);
  const fs::path root = media::session_root(config, connection, sid);
  // Checked before the path is handed out, so that an absent drive is reported as such and not as
  // a missing session folder.
  require_root(root);
  return root / std::string(sid);
}

fs::path ReplayCore::clip_file(std::string_view cid) const {
  sqlite::Connection connection = read_only(database);
  const fs::path file = media::clip_file(config, connection, cid);
  // A clip lies in the clips folder of its session's media root.
  require_root(file.parent_path().parent_path());
  return file;
}

// The database holds just the SHA-256 of a token, so the lookup hashes the text it was given.
// Unknown, revoked and expired tokens all end in the same 401, the status on which
// QuickReplay::table_frame() renews its grant.
Grant ReplayCore::auth(const json::Value& token) const {
  if (!token.is_string()) throw ReplayError(401, "Acceso de transmisión requerido");
  const std::string& text = token.get_ref<const std::string&>();
  const std::size_t characters = character_count(text);
  // Lengths of 20 and 100 characters are still accepted; anything outside is refused without
  // hashing or opening the database.
  if (characters < 20 || characters > 100)
    throw ReplayError(401, "Acceso de transmisión requerido");
  const auto rows = query(
      "SELECT id,name,table_id,expires FROM broadcast_grants WHERE token_hash=? AND revoked=0 "
      "AND expires>?",
      {sha256_hex(text), unix_now()});
  if (rows.empty()) throw ReplayError(401, "Acceso vencido o revocado");
  const json::Value& row = rows.front();
  return {row.at("id").get<std::string>(), row.at("name").get<std::string>(),
          row.at("table_id").get<std::string>(), row.at("expires").get<double>()};
}

json::Value ReplayCore::clips(const Grant& grant, const std::string& token) const {
  const auto rows = query(
      "SELECT clips.id, clips.start, clips.end, clips.created FROM clips JOIN sessions ON "
      "sessions.id=clips.session_id WHERE sessions.table_id=? AND clips.status='ready' "
      "ORDER BY clips.created DESC LIMIT " +
          std::to_string(kCatalogLimit),
      {grant.table_id});
  const std::string base = table_server_base(config);
  json::Value entries = json::Value::array();
  for (json::Value row : rows) {
    const std::string cid = row.at("id").get<std::string>();
    row["duration"] = row.at("end").get<double>() - row.at("start").get<double>();
    std::error_code error;
    // A finished VP8 copy is offered by a relative path; without one, the screen gets the MP4 at
    // the table server's origin. With the error argument, an unreadable cache counts as no copy
    // and does not fail the whole list.
    row["url"] = fs::is_regular_file(quick->webm_path(cid), error)
                     ? "/replay-media/" + token + "/" + cid + ".webm"
                     : base + "/broadcast-media/" + token + "/" + cid + ".mp4";
    entries.push_back(std::move(row));
  }
  return entries;
}

// A clip that is unknown, not ready or of another table gives the same 404, so the answer does not
// reveal which it was. current_playable() relies on that status.
json::Value ReplayCore::clip(const Grant& grant, const json::Value& cid) const {
  if (!cid.is_string()) throw ReplayError(404, "Clip no autorizado");
  const auto rows = query(
      "SELECT clips.id, clips.start, clips.end FROM clips JOIN sessions ON "
      "sessions.id=clips.session_id WHERE clips.id=? AND sessions.table_id=? AND "
      "clips.status='ready'",
      {cid, grant.table_id});
  if (rows.empty()) throw ReplayError(404, "Clip no autorizado");
  return rows.front();
}

// Works from the record without changing it. The result also serves command() as the starting
// point of the next record.
json::Value ReplayCore::view(const json::Value& record) const {
  const double now = clock();
  const double duration = record.at("duration").get<double>();
  const double position = record.at("position").get<double>();
  const bool paused = record.at("paused").get<bool>();
  // For a position of 4, a rate of 0.5 and an anchor 10 s ago, p is 4 + 10 × 0.5 = 9. It may run
  // past the duration; the lines below limit it.
  const double p = paused ? position
                          : position + (now - record.at("anchor").get<double>()) *
                                           record.at("rate").get<double>();
  const bool auto_return = member_or(record, "autoReturn", false);
  const bool busy = member_or(record, "busy", false);
  std::int64_t preparation = 0;
  if (busy) {
    const double since = member_or(record, "preparingSince", now);
    // Whole seconds, cut and not rounded: 7.9 s shows as 7. A clock that went back gives 0, as
    // does a record without preparingSince.
    preparation = std::max<std::int64_t>(0, std::int64_t(std::trunc(now - since)));
  }
  json::Value view;
  view["instanceId"] = instance_id;
  // A quick replay returns to live by calculation alone: once p reaches the duration the mode
  // reads "live", while the stored mode stays "clip".
  view["mode"] = auto_return && p >= duration ? std::string("live")
                                              : member_or<std::string>(record, "mode", "live");
  view["busy"] = busy;
  view["preparationSeconds"] = preparation;
  view["requestedSeconds"] =
      record.contains("requestedSeconds") ? record["requestedSeconds"] : json::Value(15);
  view["error"] = member_or<std::string>(record, "error", "");
  view["autoReturn"] = auto_return;
  view["clipId"] = record.at("clipId");
  // In a clip of 12 s with p at 12.5, the screen sees position 12 and, two lines on, paused.
  view["position"] = std::min(duration, std::max(0.0, p));
  view["duration"] = record.at("duration");
  view["paused"] = paused || p >= duration;
  view["rate"] = record.at("rate");
  view["revision"] = record.at("revision");
  return view;
}

json::Value ReplayCore::current(const Grant& grant) {
  platform::LockGuard guard(lock_);
  return current_locked(grant);
}

// The caller must hold lock_. Afterwards the grant has an entry in states_, which is why callers
// can use at() on it.
json::Value ReplayCore::current_locked(const Grant& grant) {
  const double now = unix_now();
  // Each call also drops the expired states of other grants, so the map needs no separate
  // cleaning.
  for (auto it = states_.begin(); it != states_.end();) {
    it = it->second.at("expires").get<double>() <= now ? states_.erase(it) : std::next(it);
  }
  auto found = states_.find(grant.id);
  if (found == states_.end())
    found = states_.emplace(grant.id, new_state(clock(), grant.expires)).first;
  return view(found->second);
}

// Works on a copy made by view(), with the position already brought up to now. An action that
// throws leaves the stored state as it was, because the copy is written back at the end.
json::Value ReplayCore::command(const Grant& grant, const json::Value& body) {
  platform::LockGuard guard(lock_);
  json::Value s = current_locked(grant);
  const json::Value* revision = body.contains("revision") ? &body["revision"] : nullptr;
  // If two screens both show revision 7 and one pauses, the state moves to 8; the other's command
  // still carries 7 and gets 409 instead of undoing the first.
  if (!revision || !same_number(*revision, s["revision"]))
    throw ReplayError(409, "El control cambió en otra pantalla; vuelve a intentar");

  const json::Value action = body.value("action", json::Value());
  const std::string name = action.is_string() ? action.get<std::string>() : std::string();
  // Looks the clip up again for each action that needs one, since it may have gone since it was
  // selected.
  const auto selected_clip = [&] {
    if (s["clipId"].is_null() || s["clipId"].get<std::string>().empty())
      throw ReplayError(409, "Selecciona un clip primero");
    clip(grant, s["clipId"]);
  };
  const auto playback_value = [&] {
    const json::Value value = body.value("value", json::Value());
    if (!value.is_number() || !std::isfinite(value.get<double>()))
      throw ReplayError(422, "Valor de reproducción inválido");
    return value;
  };

  if (name == "live") {
    // The clip stays selected, so a later "play" can resume it. Clearing busy gives up a running
    // preparation: its tag is not carried over below, and end_preparation() then ignores its
    // result.
    s["mode"] = "live";
    s["busy"] = false;
    s["error"] = "";
    s["autoReturn"] = false;
    s["paused"] = true;
  } else if (name == "select") {
    // The lookup comes before the changes and limits the choice to ready clips of the grant's own
    // table.
    const json::Value found = clip(grant, body.value("clipId", json::Value()));
    s["clipId"] = found.at("id");
    s["position"] = 0.0;
    s["duration"] = found.at("end").get<double>() - found.at("start").get<double>();
    s["paused"] = true;
    s["mode"] = "clip";
    s["autoReturn"] = false;
    s["busy"] = false;
    s["error"] = "";
  } else if (name == "play") {
    selected_clip();
    // Play at the end starts over; otherwise the clip would count as finished at once.
    if (s["position"].get<double>() >= s["duration"].get<double>()) s["position"] = 0.0;
    s["paused"] = false;
    s["mode"] = "clip";
  } else if (name == "pause") {
    selected_clip();
    s["paused"] = true;
  } else if (name == "seek") {
    selected_clip();
    const double value = playback_value().get<double>();
    // In a clip of 30 s, a seek to 40 lands on 30 and one to -5 on 0.
    s["position"] = std::min(s["duration"].get<double>(), std::max(0.0, value));
  } else if (name == "rate") {
    selected_clip();
    const json::Value value = playback_value();
    const double rate = value.get<double>();
    // Exact comparison works here because all four rates have exact binary values.
    if (rate != 0.25 && rate != 0.5 && rate != 1.0 && rate != 2.0)
      throw ReplayError(422, "Velocidad no permitida");
    s["rate"] = value;
  } else {
    // A missing action, or one that is not text, has an empty name and ends here too.
    throw ReplayError(403, "Solo se permite controlar la repetición");
  }

  // A preparation still marked busy keeps its tag, so that its worker can
  // end the busy state even after this command moved the revision on.
  const json::Value& stored = states_.at(grant.id);
  if (s["busy"].get<bool>() && stored.contains("preparation"))
    s["preparation"] = stored["preparation"];
  s["revision"] = s["revision"].get<std::int64_t>() + 1;
  // The position in s was worked out for now, so the anchor must move with it; with the old anchor
  // the time already played would count twice.
  s["anchor"] = clock();
  s["expires"] = grant.expires;
  // Members that view() derives, such as preparationSeconds, are stored along with the rest but
  // worked out anew at the next reading.
  states_[grant.id] = std::move(s);
  return current_locked(grant);
}

// Like current(), but first checks that the selected clip can still be played. A clip that is gone
// puts the grant back to live with nothing selected.
json::Value ReplayCore::current_playable(const Grant& grant) {
  platform::LockGuard guard(lock_);
  json::Value now = current_locked(grant);
  if (now["clipId"].is_null() || now["clipId"].get<std::string>().empty()) return now;
  try {
    clip(grant, now["clipId"]);
    return now;
  } catch (const ReplayError& error) {
    // Just the 404 of clip() means that the clip is gone; another failure must not wipe the
    // selection.
    if (error.status != 404) throw;
  }
  json::Value& record = states_.at(grant.id);
  record["clipId"] = nullptr;
  record["position"] = 0.0;
  record["duration"] = 0.0;
  record["paused"] = true;
  record["mode"] = "live";
  record["autoReturn"] = false;
  record["anchor"] = clock();
  // Commands from screens that still show the removed clip now fail with 409 until they read the
  // state again.
  record["revision"] = record["revision"].get<std::int64_t>() + 1;
  return current_locked(grant);
}

// Expired states count until the next current_locked() removes them.
std::size_t ReplayCore::state_count() const {
  platform::LockGuard guard(lock_);
  return states_.size();
}

std::int64_t ReplayCore::begin_preparation(
    const Grant& grant, int seconds, const std::function<void(const json::Value& view)>& admit) {
  platform::LockGuard guard(lock_);
  const json::Value view = current_locked(grant);
  // May throw to refuse, and nothing has changed by then. It runs with lock_ held, so it must not
  // call methods that take that lock.
  admit(view);
  const std::int64_t revision = view.at("revision").get<std::int64_t>() + 1;
  json::Value& record = states_.at(grant.id);
  record["busy"] = true;
  record["error"] = "";
  record["mode"] = "live";
  record["autoReturn"] = false;
  record["paused"] = true;
  record["preparingSince"] = clock();
  record["requestedSeconds"] = seconds;
  record["revision"] = revision;
  // Which preparation made the state busy, for the worker's end.
  record["preparation"] = revision;
  return revision;
}

// Called when a preparation is over, with the revision begin_preparation() returned. The result is
// shown if that revision is still the current one.
void ReplayCore::end_preparation(const Grant& grant, std::int64_t revision,
                                 const std::optional<json::Value>& clip, const std::string& error) {
  platform::LockGuard guard(lock_);
  const auto found = states_.find(grant.id);
  // The grant expired and its state was swept, so there is nothing left to update.
  if (found == states_.end()) return;
  json::Value& record = found->second;
  const std::int64_t stored = record.at("revision").get<std::int64_t>();
  // Say the preparation began as revision 5. A pause moved the state to 6 but kept tag 5: busy
  // ends, the revision becomes 7 and the clip is not shown. After "live" busy is already false,
  // and a newer preparation has another tag; both are left alone.
  if (stored != revision) {
    // A later command kept the view busy: the preparation it was waiting
    // for is over, so the busy state ends, without the outcome.
    if (record.value("busy", false) && record.value("preparation", json::Value()) == revision) {
      record["busy"] = false;
      record.erase("preparation");
      record["revision"] = stored + 1;
    }
    return;
  }
  record.erase("preparation");
  record["busy"] = false;
  record["revision"] = revision + 1;
  if (clip) {
    record["clipId"] = clip->at("id");
    record["position"] = 0.0;
    record["duration"] = clip->at("end").get<double>() - clip->at("start").get<double>();
    // Playback starts at once: unpaused, from position 0, with the anchor set to this moment
    // below.
    record["paused"] = false;
    record["rate"] = 1.0;
    record["mode"] = "clip";
    // Makes view() report live again when the clip has played to its end.
    record["autoReturn"] = true;
    record["error"] = "";
    record["anchor"] = clock();
  } else {
    record["error"] = error;
    record["mode"] = "live";
  }
}

// Uses its own lock, so it does not wait for a command that is querying the database under lock_.
// An unknown grant gives an empty object.
json::Value ReplayCore::diagnostic(const std::string& grant_id) const {
  platform::LockGuard guard(diagnostics_lock_);
  const auto found = diagnostics_.find(grant_id);
  return found == diagnostics_.end() ? json::Value::object() : found->second;
}

void ReplayCore::store_diagnostic(const std::string& grant_id, json::Value record) {
  platform::LockGuard guard(diagnostics_lock_);
  diagnostics_[grant_id] = std::move(record);
}

FrameIndex& ReplayCore::frame_index() {
  // Built at first use, and once even if several threads ask together. Should the constructor
  // throw, the next call tries again.
  std::call_once(frame_index_once_,
                 [this] { frame_index_ = std::make_unique<FrameIndex>(ffmpeg_program(config)); });
  return *frame_index_;
}

}  // namespace zivora::replay
