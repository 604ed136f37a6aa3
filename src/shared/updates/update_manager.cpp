/*
 * Runs the update cycle of an installation: fetches and verifies a published manifest, downloads
 * its installer, and leaves a request on disk for another process to install it. The phase moves
 * through checking, available, downloading, ready, waiting and installing, with error as the way
 * out; it lives in state_ and is mirrored in status.json. launch() runs network work on one
 * background thread, while tick(), called repeatedly, starts automatic steps, scheduled checks and
 * the final request. lock_ guards the state and is taken again by nested calls, so it must be
 * re-entrant; where the owner's lock is needed too, lock_ comes first.
 */
#include "shared/updates/update_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <system_error>

#include "base/program/build_constants.h"
#include "base/program/program_paths.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/json_members.h"
#include "common/problem_log.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "platform/file_lock.h"
#include "platform/temporary_files.h"

namespace zivora::updates {
namespace fs = std::filesystem;

namespace {

// A manifest of exactly 65536 bytes is accepted and one of 65537 is refused; the time limit counts
// from when the answer was opened.
constexpr std::size_t kManifestLimit = 65536;
constexpr std::size_t kManifestBlock = 16384;
constexpr double kManifestSeconds = 60;
constexpr std::size_t kDownloadBlock = 262144;
constexpr double kDownloadSeconds = 1800;
// Bytes that must stay free beyond the installer itself. An installer of 104857600 bytes needs
// 373293056 free before its download begins.
constexpr std::uintmax_t kFreeReserve = 268435456;
// Counts the first try too. The retry message in download() spells its "/3" out as text, so the
// two must change together.
constexpr int kDownloadAttempts = 3;

// The one deadline of a request whose body may take `body_seconds`: its head
// within a step, then the body, and the read that goes past that time
// within one step more, so that a slow body is still reported as slow.
std::chrono::milliseconds request_deadline(double body_seconds, const FetchLimits& limits) {
  // With a step of 10 s, a manifest allowed 60 s gets 20000 + 60000 = 80000 ms.
  return 2 * limits.step + std::chrono::milliseconds(static_cast<long long>(body_seconds * 1000));
}

constexpr const char* kChecking = "Buscando actualizaciones…";
constexpr const char* kDownloading = "Descargando actualización…";
constexpr const char* kScheduled =
    "La actualización se instalará cuando no haya grabaciones ni exportaciones activas";
constexpr const char* kPreparing =
    "Preparando instalación; la pantalla se abrirá de nuevo al terminar";
constexpr const char* kNotTaken =
    "El supervisor de escritorio no tomó la instalación; se conserva la versión instalada.";

using json::member_or_null;
using json::text_member;

bool one_of(const std::string& value, std::initializer_list<const char*> options) {
  for (const char* option : options)
    if (value == option) return true;
  return false;
}

// A lock that nobody holds now: one try, released at once.
bool lock_free(const fs::path& path) {
  try {
    platform::FileLock lock(path);
    return lock.try_lock();
  } catch (const std::exception&) {
    // A lock that cannot be opened or tried counts as held, so settle_dead_request() leaves the
    // request alone when in doubt.
    return false;
  }
}

// The file a download writes until the installer is whole: the
// installer's name with ".partial" in place of ".exe".
bool download_name(std::string_view name) { return name.ends_with(".partial"); }

}  // namespace

// Throws InvalidValue when the configuration names no folder for updates. profile_ reads options
// before options_ moves from it, so profile_ must stay declared ahead of options_. A stored
// "waiting" phase is kept, and the first ticks take that installation up again.
UpdateManager::UpdateManager(UpdateOwner& owner, UpdateOptions options)
    : owner_(owner),
      profile_(options.profile ? *options.profile : build_profile()),
      options_(std::move(options)),
      directory_(update_directory(*owner.config())) {
  // The state files' temporaries and a download cut off by a kill; a
  // download under way now would be this manager's own, and none is.
  platform::sweep_temporaries(directory_, platform::kStaleTemporary, download_name);
  next_check_ = schedule_now() + options_.timings.first_check;
  std::error_code ignored;
  // The flag lives in the owner's memory, so after a restart it is rebuilt from the marker file
  // that request_installation() leaves.
  owner_.installation_pending() = fs::is_regular_file(directory_ / "installing.json", ignored);
  state_ = read_object(directory_ / "status.json");
  // No thread exists yet, so either phase is left over from an earlier run. Kept, it would make
  // configure() refuse and tick() skip its scheduled check, with nothing running to end it.
  if (one_of(text_member(state_, "phase"), {"checking", "downloading"})) {
    state_ = {{"phase", "idle"}, {"message", "Se interrumpió la descarga; puedes reintentar"}};
    try {
      identity::atomic_json(directory_ / "status.json", state_);
    } catch (const std::exception&) {
      // Reset in memory only; the next write settles the file.
    }
  }
}

// The background thread uses this object, and destroying a std::thread that is still joinable ends
// the program, so it is joined first.
UpdateManager::~UpdateManager() { shut_down(); }

// Does not return: options_.refuse may throw the caller's own kind of error, and if it is absent
// or returns, ApiError is thrown. Callers rely on this and go on without a return after it.
void UpdateManager::refuse(int status, const std::string& message) const {
  if (options_.refuse) options_.refuse(status, message);
  throw ApiError(status, message);
}

// Moves the thread out under the lock but waits without it, because the thread takes lock_ in
// persist() and would never end if this method held it. Calling it with no thread does nothing.
void UpdateManager::join() {
  std::thread thread;
  {
    platform::LockGuard guard(lock_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void UpdateManager::shut_down() {
  // Set before the wait: the download loop reads it ahead of each block and stops there. check()
  // does not look at it, so a running check is waited for until it ends or times out.
  shutting_down_ = true;
  join();
}

std::string UpdateManager::running_version() const {
  return options_.version.empty() ? program_version(profile_) : options_.version;
}

Verified UpdateManager::verify(const json::Value& document, const std::string& channel,
                               const json::Value& floor) {
  return verify_manifest(document, channel, floor, std::nullopt, product(), running_version(),
                         profile_);
}

// Gives a copy of the saved "updates" object, or an empty one when it is missing or no object. A
// pilot build with no saved address gets the approved one on the preview channel, with automatic
// updates off.
json::Value UpdateManager::settings() const {
  const std::shared_ptr<const json::Value> config = owner_.config();
  json::Value taken = config->contains("updates") && (*config)["updates"].is_object()
                          ? (*config)["updates"]
                          : json::Value::object();
  if (pilot_enabled(profile_) && text_member(taken, "manifestUrl").empty()) {
    return {{"manifestUrl", approved_manifest(product(), profile_)},
            {"channel", "preview"},
            {"automatic", false}};
  }
  return taken;
}

// Overlays the fields on state_ and writes the whole record. A null value is stored as null and
// does not remove the member. Memory changes before the write, so when the write throws, state_ is
// already ahead of the file.
void UpdateManager::persist(const json::Value& fields) {
  platform::LockGuard guard(lock_);
  for (const auto& [key, value] : fields.items()) state_[key] = value;
  identity::atomic_json(directory_ / "status.json", state_);
}

// An empty text means an installation may begin; otherwise it is the sentence shown to the
// operator. An interrupted session counts as busy until it is recovered or finished.
std::string UpdateManager::busy_reason() {
  const double until = owner_.broadcast_until();
  // Both sides must be readings of the monotonic clock; a wall-clock time in broadcast_until()
  // would compare wrongly.
  if (monotonic_now() < until) return "Esperando a que termine la transmisión del Centro";
  sqlite::Connection connection = owner_.connect();
  if (connection.query_one("SELECT 1 FROM sessions WHERE status IN "
                           "('starting','recording','closing','interrupted')"))
    return "Esperando a que finalice la grabación; una sesión interrumpida debe recuperarse o "
           "finalizarse";
  if (connection.query_one("SELECT 1 FROM clips WHERE status='exporting'"))
    return "Esperando a que termine la exportación de clips";
  return {};
}

// Builds its report from state_ after refreshing it from disk, and takes in the settings and the
// busy reason. The added members go into a copy, so they do not end up in status.json.
json::Value UpdateManager::status() {
  platform::LockGuard guard(lock_);
  const json::Value stored = read_json(directory_ / "status.json");
  // The file wins over memory because an update worker in another process reports its progress
  // there. A missing, broken or empty record leaves memory as it is.
  if (stored.is_object() && !stored.empty()) {
    std::error_code ignored;
    // The one case where memory wins: request_installation() failed after writing "installing" and
    // could not write "error" either. With installing.json removed, the phase on disk describes an
    // installation that does not exist.
    const bool keep = text_member(state_, "phase") == "error" &&
                      text_member(stored, "phase") == "installing" &&
                      !fs::exists(directory_ / "installing.json", ignored);
    if (!keep) state_ = stored;
  }
  const json::Value current = settings();
  const bool blocked = updates_blocked(profile_);
  const bool keys = !profile_.public_keys.empty();
  const std::string url = text_member(current, "manifestUrl");
  const bool configured = !url.empty() && keys && !blocked;
  std::string message;
  if (blocked)
    message = "QA: actualizaciones automáticas deshabilitadas";
  else if (configured)
    message = text_member(state_, "message");
  else if (keys)
    message = "Guarda la dirección HTTPS de actualizaciones del proveedor";
  else
    // A build without the publisher's key cannot check any update; the
    // venue can only ask for another installer.
    message =
        "Esta instalación no puede comprobar actualizaciones. Pide al proveedor un instalador "
        "actualizado.";
  const std::string phase = text_member(state_, "phase");
  json::Value report = state_;
  // Without an address, a key or permission to update, the stored phase is hidden from the report,
  // though state_ keeps it.
  report["phase"] = configured ? (phase.empty() ? "idle" : phase) : "unconfigured";
  report["version"] = running_version();
  report["edition"] = blocked ? "laboratory" : update_edition(profile_);
  report["configured"] = configured;
  report["manifestUrl"] = url;
  const std::string channel = text_member(current, "channel");
  report["channel"] = channel.empty() ? "stable" : channel;
  // Only a literal true counts; a missing member, 1 or "true" reads as off.
  report["automatic"] = member_or_null(current, "automatic") == json::Value(true);
  report["trustedPublisher"] = keys;
  report["busyReason"] = busy_reason();
  report["message"] = message;
  return report;
}

// Replaces the whole "updates" record: a member missing from the body takes its default instead of
// keeping the saved value. Input is checked before any lock is taken or anything is written.
json::Value UpdateManager::configure(const json::Value& body) {
  if (updates_blocked(profile_))
    refuse(409, "QA se actualiza solo mediante su instalador de laboratorio");
  const json::Value url = body.contains("manifestUrl") ? body["manifestUrl"] : json::Value("");
  const json::Value channel = body.contains("channel") ? body["channel"] : json::Value("stable");
  const json::Value automatic = body.contains("automatic") ? body["automatic"] : json::Value(false);
  if (!automatic.is_boolean())
    refuse(422, "Elige activar o desactivar las actualizaciones automáticas");
  // An empty address skips the check, which is how the server is cleared.
  if (!(url.is_string() && url.get_ref<const std::string&>().empty())) valid_url(url, profile_);
  if (pilot_enabled(profile_) &&
      (url != json::Value(approved_manifest(product(), profile_)) || channel != "preview"))
    refuse(422, "Conserva el servidor y canal aprobados para este piloto");
  if (channel != "stable" && channel != "preview") refuse(422, "Canal inválido");

  {
    platform::LockGuard guard(lock_);
    platform::LockGuard owner_guard(owner_.owner_lock());
    // Changing the server under a running or scheduled operation would mix a manifest of the old
    // server with the new settings.
    if (owner_.installation_pending() || operation_running() ||
        one_of(text_member(state_, "phase"), {"checking", "downloading", "waiting", "installing"}))
      refuse(409, "Termina o cancela la operación actual");
    if (text_member(*owner_.config(), "_configPath").empty())
      refuse(409, "Configuración local no editable");
    const json::Value record = {
        {"manifestUrl", url}, {"channel", channel}, {"automatic", automatic}};
    owner_.save_config([&](json::Value& config) { config["updates"] = record; });
    // An installer that failed stays remembered, so that automatic updates
    // do not install it again after every save.
    const json::Value failed = member_or_null(state_, "failedInstallerSha256");
    // What was learned from the former server, such as the available version, its digest and a
    // cancelled version, is dropped here; only the failed digest is carried over.
    state_ = json::Value::object();
    json::Value fields = {{"phase", "idle"}, {"message", "Servidor de actualizaciones guardado"}};
    if (failed.is_string() && !failed.get_ref<const std::string&>().empty())
      fields["failedInstallerSha256"] = failed;
    persist(fields);
    next_check_ = schedule_now() + options_.timings.first_check;
  }
  return status();
}

// Asks the flag and not thread_.joinable(), since a thread that has ended stays joinable until it
// is joined.
bool UpdateManager::operation_running() const { return thread_running_; }

// next_check_ is set and compared through this clock alone, so a clock given in the options moves
// the schedule; the time limits of transfers still use monotonic_now().
double UpdateManager::schedule_now() const {
  return options_.timings.clock ? options_.timings.clock() : monotonic_now();
}

// Starts an operation and returns the status at once; its result arrives later through state_.
// "apply" chains check, download and install in one thread, and so begins in the "checking" phase.
json::Value UpdateManager::launch(const std::string& operation) {
  if (!one_of(operation, {"check", "download", "apply"}))
    refuse(422, "Operación de actualización inválida");
  if (updates_blocked(profile_))
    refuse(409, "Las actualizaciones automáticas están deshabilitadas en QA");
  {
    platform::LockGuard guard(lock_);
    if (operation_running()) refuse(409, "Hay una consulta o descarga en curso");
    if (one_of(text_member(state_, "phase"), {"waiting", "installing"}))
      refuse(409, "La instalación ya está programada");
    if (text_member(settings(), "manifestUrl").empty() || profile_.public_keys.empty())
      refuse(409, "Configura el servidor y la clave pública de actualizaciones");
    const bool checking = operation != "download";
    // The phase is stored before the thread starts, so the returned status already shows the
    // operation, and the error members of an earlier failure are cleared. If this write throws, no
    // thread is started.
    persist({{"phase", checking ? "checking" : "downloading"},
             {"message", checking ? kChecking : kDownloading},
             {"downloaded", 0},
             {"errorCode", ""},
             {"errorStage", ""},
             {"errorType", ""},
             {"errorNumber", nullptr},
             {"lastAttemptAt", time_text(std::chrono::system_clock::now())}});
    // Assigning over a joinable std::thread would end the program. Waiting under lock_ cannot
    // block here, because clearing the flag is the thread's last step and it needs the lock no
    // more.
    if (thread_.joinable()) thread_.join();  // ended: thread_running_ is false
    // Raised before the thread exists, so that the thread's own reset to false cannot come first
    // and be overwritten.
    thread_running_ = true;
    thread_ = std::thread([this, operation] {
      work(operation);
      thread_running_ = false;
    });
    // install() compares this id to recognise a call from the operation itself. It waits for lock_
    // first, so it sees the id already set.
    thread_id_ = thread_.get_id();
  }
  return status();
}

// Body of the background thread. `stage` follows the step under way so that a failure is recorded
// with the place where it happened. "download" makes no check and works from the manifest saved by
// an earlier one.
void UpdateManager::work(const std::string& operation) {
  std::string stage = operation == "download" ? "download" : "check";
  try {
    if (operation != "download") check();
    bool newer = operation == "download";
    if (operation == "apply") {
      json::Value available;
      {
        platform::LockGuard guard(lock_);
        available = member_or_null(state_, "availableVersion");
      }
      // Tuples compare number by number, so 1.10 is above 1.9, which a comparison of texts would
      // get wrong. When nothing is newer, "apply" ends with the phase that check() stored.
      newer = version_tuple(available) > version_tuple(running_version());
    }
    if (newer) {
      stage = "download";
      persist({{"phase", "downloading"}, {"message", kDownloading}});
      download();
      if (operation == "apply") {
        stage = "install";
        install();
      }
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      json::Value fields = failure_details(failure, stage);
      fields["phase"] = "error";
      persist(fields);
      // A network failure that may pass replaces the regular check time with the retry delay;
      // other failures wait for the ordinary interval.
      if (transient_network_error(failure)) {
        platform::LockGuard guard(lock_);
        next_check_ = schedule_now() + options_.timings.retry_check;
      }
    } catch (...) {
      log_current_exception("actualizaciones");
    }
  }
}

// Gives the saved manifest and its verified payload. It verifies again on each call, against the
// channel configured now and the saved floor, so a file that passed an earlier check is not taken
// on its word.
std::pair<json::Value, json::Value> UpdateManager::approved() {
  const json::Value document = read_json(directory_ / "manifest.json");
  const json::Value current = settings();
  const std::string channel = text_member(current, "channel");
  Verified verified = verify(document, channel.empty() ? "stable" : channel,
                             read_json(directory_ / "trusted-state.json"));
  return {document, std::move(verified.payload)};
}

// Fetches the manifest, verifies it and stores it for download() and install(), which read it back
// through approved().
void UpdateManager::check() {
  const json::Value current = settings();
  const std::string url = text_member(current, "manifestUrl");
  if (pilot_enabled(profile_) && url != approved_manifest(product(), profile_))
    throw UpdateError("Servidor distinto al aprobado para el piloto");
  json::Value document;
  {
    std::unique_ptr<http::Stream> answer =
        open_remote(url, request_deadline(kManifestSeconds, options_.timings.fetch), profile_,
                    options_.timings.fetch);
    std::string body;
    const double started = monotonic_now();
    try {
      for (;;) {
        const std::string block =
            answer->read(std::min(kManifestBlock, kManifestLimit + 1 - body.size()));
        if (block.empty()) break;
        body += block;
        if (body.size() > kManifestLimit || monotonic_now() - started > kManifestSeconds)
          throw UpdateError("Publicación demasiado grande o demasiado lenta");
      }
      document = json::parse_strict(body);
    } catch (const InvalidValue& error) {
      answer->close();
      if (dynamic_cast<const UpdateError*>(&error) != nullptr) throw;
      throw UpdateError("Publicación inválida");
    } catch (...) {
      answer->close();
      throw;
    }
    answer->close();
  }
  const std::string channel = text_member(current, "channel");
  const Verified verified = verify(document, channel.empty() ? "stable" : channel,
                                   read_json(directory_ / "trusted-state.json"));
  // The floor goes first: a stop between the two writes leaves the old manifest beside the new
  // floor, not a new manifest beside an old floor.
  identity::atomic_json(directory_ / "trusted-state.json", verified.floor);
  identity::atomic_json(directory_ / "manifest.json", document);
  const json::Value& payload = verified.payload;
  const bool newer = version_tuple(payload["version"]) > version_tuple(running_version());
  const std::string digest = payload["installer"]["sha256"].get<std::string>();
  std::string message = "Ya tienes la versión actual";
  if (newer) {
    platform::LockGuard guard(lock_);
    // The phase is still "available" for an installer that failed before, so a person may retry
    // it; automatic_offer_allowed() is what holds the automatic path back.
    message = text_member(state_, "failedInstallerSha256") == digest
                  ? "Este archivo falló antes; se conserva la versión actual. Puedes reintentarlo "
                    "manualmente."
                  : "Hay una actualización disponible";
  }
  persist({{"phase", newer ? "available" : "current"},
           {"availableVersion", payload["version"]},
           {"offeredInstallerSha256", digest},
           {"notes", payload.value("notes", std::string())},
           {"checkedAt", time_text(std::chrono::system_clock::now())},
           {"message", message}});
}

// Named by digest, so an installer with other contents gets another file and cannot be mistaken
// for one already downloaded.
fs::path UpdateManager::installer_path(const json::Value& payload) const {
  return directory_ / (payload["installer"]["sha256"].get<std::string>() + ".exe");
}

// Makes up to three tries, each from the first byte. Only transient network errors are retried;
// after the first failure the text says "2/3" and the pause is one download_pause, after the
// second "3/3" and two. The third failure goes to the caller.
void UpdateManager::download() {
  for (int attempt = 0;; ++attempt) {
    try {
      download_once();
      return;
    } catch (...) {
      if (attempt == kDownloadAttempts - 1 || !transient_network_error(std::current_exception()))
        throw;
    }
    persist({{"downloaded", 0},
             {"message", "La conexión se interrumpió. Reintentando descarga (" +
                             std::to_string(attempt + 2) + "/3)…"}});
    std::this_thread::sleep_for(options_.timings.download_pause * (attempt + 1));
  }
}

void UpdateManager::download_once() {
  const json::Value payload = approved().second;
  if (version_tuple(payload["version"]) <= version_tuple(running_version()))
    throw UpdateError("No hay una versión más reciente para descargar");
  const fs::path target = installer_path(payload);
  fs::path partial = target;
  // The ".partial" name is the one download_name() matches, so the constructor's sweep can
  // recognise what a killed download left.
  partial.replace_extension(".partial");
  fs::create_directories(directory_);
  const auto size = payload["installer"]["size"].get<std::int64_t>();
  const std::uintmax_t free_bytes =
      options_.free_space ? options_.free_space(directory_) : fs::space(directory_).available;
  if (free_bytes < std::uintmax_t(size) + kFreeReserve)
    throw UpdateError("No hay espacio libre suficiente para descargar");

  std::unique_ptr<http::Stream> answer = open_remote(
      payload["installer"]["url"].get<std::string>(),
      request_deadline(kDownloadSeconds, options_.timings.fetch), profile_, options_.timings.fetch);
  const double started = monotonic_now();
  std::int64_t count = 0;
  int fd = -1;
  try {
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      throw fs::filesystem_error("open", partial, std::error_code(errno, std::generic_category()));
    double saved = 0;
    for (bool first = true;; first = false) {
      if (shutting_down_) throw UpdateError("Se interrumpió la descarga; puedes reintentar");
      const std::string block =
          answer->read(std::size_t(std::min<std::int64_t>(kDownloadBlock, size - count + 1)));
      if (block.empty()) break;
      count += std::int64_t(block.size());
      if (count > size || monotonic_now() - started > kDownloadSeconds)
        throw UpdateError("Descarga demasiado grande o demasiado lenta");
      // write() may take part of a block or be interrupted by a signal, so it goes on from the
      // bytes already written.
      for (std::size_t written = 0; written < block.size();) {
        const ssize_t step = ::write(fd, block.data() + written, block.size() - written);
        if (step < 0 && errno == EINTR) continue;
        if (step < 0)
          throw fs::filesystem_error("write", partial,
                                     std::error_code(errno, std::generic_category()));
        written += std::size_t(step);
      }
      // Each persist() rewrites status.json, so progress is stored for the first block and then
      // only when more than a second has passed.
      if (first || monotonic_now() - saved > 1) {
        persist({{"downloaded", count}, {"total", size}});
        saved = monotonic_now();
      }
    }
    const int closing = fd;
    // Cleared before close() so that the handler below does not close the same descriptor twice;
    // by then the number could belong to another file. close() is checked because a delayed write
    // error may show only there.
    fd = -1;
    if (::close(closing) != 0)
      throw fs::filesystem_error("close", partial, std::error_code(errno, std::generic_category()));
    // An early end is raised as a transport error and not as an UpdateError, which lets download()
    // put it to transient_network_error().
    if (count < size) {
      throw http::TransportError(
          http::TransportError::Kind::kProtocol, 18,
          "incomplete body: " + std::to_string(size - count) + " bytes missing");
    }
    // The package is verified under its partial name, so the ".exe" name appears only once the
    // check has passed. Both are in one folder, which lets the rename replace the target in one
    // step.
    verify_package(partial, payload);
    fs::rename(partial, target);
    persist({{"phase", "ready"},
             {"downloaded", size},
             {"total", size},
             {"message", "Descarga verificada. Lista para instalar"}});
  } catch (...) {
    if (fd >= 0) ::close(fd);
    answer->close();
    remove_quietly(partial);
    throw;
  }
  answer->close();
  remove_quietly(partial);
}

// Verifies the downloaded installer, marks it as waiting and lets tick() try the request at once.
// If the table is busy the phase stays "waiting" and later ticks try again. Verification errors go
// to the caller.
json::Value UpdateManager::install() {
  if (!options_.compiled.value_or(program::COMPILED()))
    refuse(409, "La instalación online solo está habilitada en el programa compilado");
  {
    platform::LockGuard guard(lock_);
    // During "apply" the running operation is this very thread, so it must not refuse itself.
    if (operation_running() && thread_id_ != std::this_thread::get_id())
      refuse(409, "Espera a que termine la descarga");
    const json::Value payload = approved().second;
    verify_package(installer_path(payload), payload);
    if (version_tuple(payload["version"]) <= version_tuple(running_version()))
      refuse(409, "Esta actualización ya está instalada");
    if (owner_.installation_pending()) refuse(409, "La instalación ya está en curso");
    persist({{"phase", "waiting"}, {"message", kScheduled}});
  }
  tick();
  return status();
}

// Possible only while waiting; once request_installation() has moved the phase to "installing" it
// refuses. The cancelled version is remembered so that tick() does not schedule it again, while a
// person's install() ignores that memory.
json::Value UpdateManager::cancel() {
  {
    platform::LockGuard guard(lock_);
    if (text_member(state_, "phase") != "waiting")
      refuse(409, "Solo puedes cancelar una instalación pendiente");
    persist({{"phase", "ready"},
             {"autoCancelledVersion", member_or_null(state_, "availableVersion")},
             {"message", "Instalación pendiente cancelada; la descarga se conserva"}});
  }
  return status();
}

// False only when the installer on offer is the one that failed: failed "aa" with offered "aa" is
// held back, while offered "bb" goes ahead. A failed one is told by digest, so a rebuilt installer
// of the same version is allowed.
bool UpdateManager::automatic_offer_allowed() {
  platform::LockGuard guard(lock_);
  const std::string failed = text_member(state_, "failedInstallerSha256");
  return failed.empty() || text_member(state_, "offeredInstallerSha256") != failed;
}

// One pass of the schedule, with lock_ held throughout. An automatic step ends the pass, so
// "available" leads to a download now and "ready" to an installation in a later pass. install()
// calls back into here with the phase already "waiting", which skips the automatic steps.
void UpdateManager::tick() {
  if (owner_.owner_stopping()) return;
  platform::LockGuard guard(lock_);
  const json::Value current = settings();
  const bool automatic =
      member_or_null(current, "automatic") == json::Value(true) && !updates_blocked(profile_);
  const std::string phase = text_member(state_, "phase");
  if (automatic && !operation_running()) {
    if (phase == "available" && automatic_offer_allowed()) {
      try {
        launch("download");
      } catch (const ApiError&) {
      }
      return;
    }
    if (phase == "ready" && automatic_offer_allowed() &&
        member_or_null(state_, "autoCancelledVersion") !=
            member_or_null(state_, "availableVersion")) {
      try {
        install();
      } catch (const ApiError&) {
      } catch (const UpdateError& error) {
        persist({{"phase", "error"}, {"message", error.what()}});
      }
      return;
    }
  }
  // During an installation the worker writes status.json from its own process, so memory must be
  // refreshed before the phase is judged below.
  if (text_member(state_, "phase") == "installing") {
    const json::Value stored = read_json(directory_ / "status.json");
    if (stored.is_object() && !stored.empty()) state_ = stored;
  }
  if (owner_.installation_pending()) {
    std::error_code ignored;
    // The marker's absence is the sign that the installation was settled, which lifts the flag
    // without a restart.
    if (!fs::exists(directory_ / "installing.json", ignored))
      owner_.installation_pending() = false;
    else
      settle_dead_request();
  }
  // The phase is read afresh, since the steps above may have changed it since `phase` was taken.
  if (text_member(state_, "phase") == "waiting") {
    request_installation();
    return;
  }
  const double now = schedule_now();
  if (now >= next_check_) {
    // Moved on before the attempt, so a refused or skipped check waits a whole interval instead of
    // coming back at every tick.
    next_check_ = now + options_.timings.check_interval;
    if (!text_member(current, "manifestUrl").empty() && !profile_.public_keys.empty() &&
        !one_of(text_member(state_, "phase"), {"ready", "installing", "downloading", "checking"})) {
      try {
        launch("check");
      } catch (const ApiError&) {
      }
    }
  }
}

// A request nobody took: no host read request.json and no worker runs, so
// sessions would stay refused for ever. Once it is old enough, the flag
// goes; an untaken request is withdrawn, a worker's unfinished one stays
// for the desktop's notice.
void UpdateManager::settle_dead_request() {
  const json::Value marker = read_object(directory_ / "installing.json");
  const json::Value requested = member_or_null(marker, "requestedAt");
  // A missing or broken marker gives 0, which makes the request as old as the Unix epoch and
  // therefore old enough.
  const double at = requested.is_number() ? requested.get<double>() : 0;
  if (unix_now() - at < options_.timings.dead_request) return;
  if (!lock_free(directory_ / "worker.lock")) return;
  std::error_code ignored;
  // request.json still in place means nobody picked the request up; if it is gone, a worker may
  // have begun and left changes behind.
  const bool untaken = fs::exists(directory_ / "request.json", ignored);
  const json::Value config = *owner_.config();
  const fs::path data = config.contains("dataDir") && config["dataDir"].is_string()
                            ? fs::path(config["dataDir"].get<std::string>())
                            : directory_.parent_path();
  // A host that holds its lock may still take the request, so it is withdrawn only when no host
  // runs.
  if (untaken && !lock_free(data / "desktop-host.lock")) return;
  owner_.installation_pending() = false;
  if (untaken) {
    remove_quietly(directory_ / "request.json");
    remove_quietly(directory_ / "installing.json");
    json::Value fields;
    try {
      // failure_details() works from an exception, so one is thrown and caught on the spot to give
      // this case the same record as a real failure.
      throw UpdateError(kNotTaken);
    } catch (...) {
      fields = failure_details(std::current_exception(), "prepare");
    }
    fields["phase"] = "error";
    // Keeps tick() from scheduling the same version by itself once a later check and download make
    // it "ready" again.
    fields["autoCancelledVersion"] = member_or_null(marker, "version");
    persist(fields);
  } else if (text_member(state_, "phase") == "installing") {
    persist({{"phase", "error"}, {"message", kUpdateInterrupted}});
  }
}

// Called by tick() with lock_ held and the phase at "waiting". It turns that wait into the files
// installing.json and request.json, or leaves things as they are while the table is busy.
void UpdateManager::request_installation() {
  // Held from the busy check until the flag is set, so that nothing done under this same lock can
  // slip in between and be caught by the installation.
  platform::LockGuard owner_guard(owner_.owner_lock());
  if (!busy_reason().empty()) return;
  std::pair<json::Value, json::Value> manifest;
  try {
    // Manifest and installer are verified once more, because the wait may have been long and the
    // files or settings may have changed since install() looked.
    manifest = approved();
    verify_package(installer_path(manifest.second), manifest.second);
  } catch (const UpdateError& error) {
    persist({{"phase", "error"}, {"message", error.what()}});
    return;
  }
  try {
    // The request's own identity: what the worker's journal and its recovery
    // folder are told apart by.
    identity::atomic_json(directory_ / "installing.json",
                          {{"requestedAt", unix_now()},
                           {kRequestId, uuid4_hex()},
                           {"version", manifest.second["version"]}});
    persist({{"phase", "installing"}, {"message", kPreparing}});
    // Written last of the files, as it is what the host acts on: by then the marker and the status
    // are in place. It carries the manifest as published, not the extracted payload.
    identity::atomic_json(directory_ / "request.json", {{"manifest", manifest.first}});
    owner_.installation_pending() = true;
  } catch (...) {
    // Takes the request back before its marker, so that no request is left without one, and lifts
    // the flag so the table can be used again.
    remove_quietly(directory_ / "request.json");
    remove_quietly(directory_ / "installing.json");
    owner_.installation_pending() = false;
    // Set directly in memory, since the likely cause is storage that cannot be written and
    // persist() could throw again. If the write below fails too, status() keeps this error over
    // the "installing" left on disk.
    state_["phase"] = "error";
    state_["message"] =
        "No se pudo reservar la actualización. Revisa el almacenamiento y vuelve a intentar.";
    try {
      identity::atomic_json(directory_ / "status.json", state_);
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace zivora::updates
