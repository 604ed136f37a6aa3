// Clip records and export requests: the clip tables, the start-up repair,
// the checks of an export request and the start of its job, and the
// session's clip list.
#include "table/clips/clip_service.h"

#include <cmath>
#include <system_error>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/problem_log.h"
#include "common/random.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "shared/media/media_locations.h"
#include "shared/media/media_presence.h"
#include "table/clips/clip_rendering.h"
#include "table/store/store_core.h"

namespace zivora::clips {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS clips(
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  start REAL NOT NULL,
  end REAL NOT NULL,
  status TEXT NOT NULL,
  created REAL NOT NULL,
  request_key TEXT NOT NULL,
  error TEXT,
  UNIQUE(session_id, request_key));
CREATE TABLE IF NOT EXISTS shares(
  token TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  expires REAL NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS broadcast_exports(
  id TEXT PRIMARY KEY);
)sql";

constexpr std::string_view kRestartRepair =
    "UPDATE clips SET status='failed',"
    "error='Exportación interrumpida por reinicio; crear otra solicitud' "
    "WHERE status='exporting'";

// Recorded parts closer than this count as joined.
constexpr double kCoverageTolerance = 0.05;
constexpr double kLengthTolerance = 0.000001;
constexpr std::size_t kKeyCharacters = 200;

bool usable_seconds(const json::Value& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

}  // namespace

std::optional<ExportSlots::Slot> ExportSlots::try_take() {
  platform::LockGuard guard(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Slot(*this);
}

void ExportSlots::give_back() {
  platform::LockGuard guard(mutex_);
  ++free_;
}

ExportSlots::Slot::~Slot() {
  if (slots_) slots_->give_back();
}

bool is_clip_id(std::string_view cid) {
  if (cid.size() != 36) return false;
  for (std::size_t i = 0; i < cid.size(); ++i) {
    const char c = cid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::filesystem::path available_clip_file(store::StoreCore& store, std::string_view cid) {
  const std::filesystem::path path = store.db([&](sqlite::Connection& connection) {
    return media::clip_file(*store.config(), connection, cid);
  });
  // A clip lies in the clips folder of its session's media root, whose
  // drive may be gone.
  if (!store.media_root_present(path.parent_path().parent_path())) throw media::DriveMissing();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw ApiError(404, "Clip no disponible");
  return path;
}

ClipService::ClipService(store::StoreCore& store, LanAddress lan_address)
    : store(store), lan_address_(std::move(lan_address)) {
  const auto interrupted = store.db([](sqlite::Connection& db) {
    db.exec(kSchema);
    return db.query(
        "SELECT id,session_id,id IN (SELECT id FROM broadcast_exports) FROM clips "
        "WHERE status='exporting'");
  });
  // The concat list and the partial output of an export that a stopped
  // server left running go before its row stops saying so: a start killed
  // in between finds the row still "exporting" and removes them then.
  const json::Value config = *store.config();
  for (const sqlite::Row& row : interrupted) {
    const std::string cid = row.get<std::string>(0);
    try {
      const ExportFiles files = export_files(config, store.media_root(row.get<std::string>(1)), cid,
                                             row.get<std::int64_t>(2) != 0);
      remove_quietly(files.manifest);
      remove_quietly(files.temp);
    } catch (const std::exception& error) {
      log_problem("clip " + cid,
                  std::string("archivos de la exportación interrumpida: ") + error.what());
    }
  }
  store.db([](sqlite::Connection& db) { db.execute(kRestartRepair); });
}

ClipService::~ClipService() {
  platform::LockGuard guard(jobs_mutex_);
  for (Job& job : jobs_) {
    if (job.thread.joinable()) job.thread.join();
  }
}

bool ClipService::wait_for_exports(std::chrono::milliseconds each) {
  // Waiting happens outside the lock, so that a request can still start a
  // job meanwhile; jobs are only appended, so the snapshot stays valid.
  std::vector<Job*> snapshot;
  {
    platform::LockGuard guard(jobs_mutex_);
    for (Job& job : jobs_) snapshot.push_back(&job);
  }
  bool all_ended = true;
  for (Job* job : snapshot) {
    if (job->ended.wait_for(each) != std::future_status::ready) all_ended = false;
  }
  platform::LockGuard guard(jobs_mutex_);
  for (Job* job : snapshot) {
    if (job->ended.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready &&
        job->thread.joinable()) {
      job->thread.join();
    }
  }
  return all_ended;
}

json::Value ClipService::create(const std::string& sid, const json::Value& body,
                                const std::optional<std::string>& key, int maximum_seconds,
                                bool broadcast) {
  const json::Value missing;
  const auto member = [&](const char* name) -> const json::Value& {
    const auto found = body.find(name);
    return found == body.end() ? missing : *found;
  };
  const json::Value& start = member("start");
  const json::Value& end = member("end");

  if (!usable_seconds(start) || !usable_seconds(end) || start.get<double>() < 0 ||
      !(start.get<double>() < end.get<double>()) ||
      end.get<double>() - start.get<double>() > maximum_seconds + kLengthTolerance) {
    throw ApiError(422, "Selecciona inicio y fin válidos; duración máxima de " +
                            std::to_string(maximum_seconds) + " segundos");
  }
  const double from = start.get<double>();
  const double to = end.get<double>();
  if (!key || key->empty() || character_count(*key) > kKeyCharacters) {
    throw ApiError(422, "Idempotency-Key requerido para exportar");
  }

  // A drive that is gone says so at once, rather than that the moment was
  // never recorded.
  std::vector<RecordedPart> covering;
  for (RecordedPart& part : store.recorded(sid).parts) {
    if (part.end > from && part.start < to) covering.push_back(std::move(part));
  }
  if (covering.empty() || covering.front().start > from + kCoverageTolerance ||
      covering.back().end < to - kCoverageTolerance) {
    throw ApiError(422, "El intervalo todavía no está grabado o no está disponible");
  }
  for (std::size_t i = 1; i < covering.size(); ++i) {
    if (covering[i].start - covering[i - 1].end > kCoverageTolerance) {
      throw ApiError(422, "El intervalo contiene un hueco de grabación");
    }
  }

  std::string cid;
  // Held from inside the unit of work on, so that a commit that fails gives
  // it back too.
  std::optional<ExportSlots::Slot> slot;
  // The check for an earlier request and the insert of a new one are one
  // step, so one key can never start two exports.
  const std::optional<json::Value> earlier = store.serialized([&] {
    if (store.update_pending) throw ApiError(409, "Actualización en curso; espera a que termine");
    if (!store.session(sid).at("mediaAvailable").get<bool>()) {
      throw ApiError(410, "El plazo de conservación de esta grabación venció");
    }
    std::optional<json::Value> found = store.db(
        [&](sqlite::Connection& db) -> std::optional<json::Value> {
          auto row =
              db.query_one("SELECT * FROM clips WHERE session_id=? AND request_key=?", sid, *key);
          if (row) {
            if (row->get<double>("start") != from || row->get<double>("end") != to) {
              throw ApiError(409, "Clave de exportación reutilizada con otro intervalo");
            }
            const bool was_broadcast = db.query_one("SELECT 1 FROM broadcast_exports WHERE id=?",
                                                    row->get<std::string>("id"))
                                           .has_value();
            if (was_broadcast != broadcast) {
              throw ApiError(409, "Clave de exportación reutilizada con otro formato");
            }
            return row->to_json();
          }
          std::optional<ExportSlots::Slot> taken = limit_.try_take();
          if (!taken) throw ApiError(429, "Hay dos exportaciones en curso; inténtalo de nuevo");
          slot.emplace(std::move(*taken));
          cid = uuid4();
          db.execute("INSERT INTO clips VALUES(?,?,?,?,?,?,?,?)", cid, sid, from, to, "exporting",
                     unix_now(), *key, nullptr);
          if (broadcast) db.execute("INSERT INTO broadcast_exports VALUES(?)", cid);
          return std::nullopt;
        },
        sqlite::Mode::Immediate);
    if (!found) {
      start_job(std::move(*slot), cid, sid, start, end, std::move(covering), broadcast);
    }
    return found;
  });
  if (earlier) return *earlier;

  return store.db([&](sqlite::Connection& db) {
    return db.query_one("SELECT * FROM clips WHERE id=?", cid).value().to_json();
  });
}

void ClipService::start_job(ExportSlots::Slot slot, const std::string& cid, const std::string& sid,
                            const json::Value& start, const json::Value& end,
                            std::vector<RecordedPart> parts, bool broadcast) {
  auto ended = std::make_shared<std::promise<void>>();
  Job job{{}, ended->get_future().share()};
  try {
    // A thread that never starts drops its function, and the slot with it.
    job.thread = std::thread([this, ended, slot = std::move(slot), cid, sid, start, end,
                              parts = std::move(parts), broadcast]() mutable {
      {
        // Given back when the job ends, before a waiter learns that it has.
        const ExportSlots::Slot held = std::move(slot);
        render(cid, sid, start, end, parts, broadcast);
      }
      ended->set_value();
    });
  } catch (...) {
    // The row is committed already; it must not stay "exporting".
    mark_failed(cid);
    throw;
  }
  platform::LockGuard guard(jobs_mutex_);
  jobs_.push_back(std::move(job));
}

void ClipService::mark_failed(const std::string& cid) {
  store.db([&](sqlite::Connection& db) {
    db.execute(
        "UPDATE clips SET status='failed',"
        "error='No se pudo exportar el video; revisar espacio y origen' WHERE id=?",
        cid);
  });
}

json::Value ClipService::list(std::string_view sid) {
  store.session(sid);
  return store.db([&](sqlite::Connection& db) {
    json::Value items = json::Value::array();
    for (const sqlite::Row& row :
         db.query("SELECT * FROM clips WHERE session_id=? AND status!='expired' AND id NOT IN "
                  "(SELECT id FROM broadcast_exports) ORDER BY created DESC",
                  sid)) {
      items.push_back(row.to_json());
    }
    return items;
  });
}

}  // namespace zivora::clips
