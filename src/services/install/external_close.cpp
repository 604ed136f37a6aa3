/*
 * Closes a running installation before its program is replaced, returning once it finds nothing
 * left to close and throwing when the close is refused or incomplete. `external_close` first
 * checks that program folder and configuration belong together, then asks, leaves a stop request,
 * closes the window and polls the process list until a deadline. Only after a second consent does
 * it end processes itself and poll again. Both polls need an empty list and a false `ending`,
 * which looks at the processes gathered in `seen` by every snapshot.
 */
#include "services/install/external_close.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/program/config.h"
#include "common/clock.h"
#include "contract/identity/atomic_json.h"
#include "contract/snapshot/state_snapshot.h"
#include "platform/errors.h"
#include "platform/process_table.h"
#include "platform/question_box.h"
#include "services/install/process_ownership.h"
#include "shared/host_control/kiosk_browser.h"
#include "shared/host_control/local_request.h"
#include "shared/host_control/stop_service.h"
#include "shared/program_install/preconditions.h"

namespace zivora::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kSnapshotPause = 1s;
constexpr auto kForcedWait = 8s;
constexpr auto kForcedPause = 500ms;
constexpr auto kActivityTimeout = 2s;

constexpr const char* kCloseUnfinished =
    "Zivora se cerró sin terminar de cerrar una grabación; revisa su último fragmento y vuelve a "
    "ejecutar el instalador.";

constexpr const char* kUnknownActivity =
    "No se pudo consultar toda la actividad; puede haber una partida, grabación, transmisión o "
    "exportación activa.";

// What the table server says would still be interrupted.
std::string activity(const json::Value& config) {
  json::Value status;
  try {
    // The answer itself is not used. A system error in either request gives the unknown-activity
    // text, so the user is warned of possible activity instead of being told there is none.
    host_control::request(config, "/api/v1/desktop/startup", std::nullopt, kActivityTimeout);
    status =
        host_control::request(config, "/api/v1/desktop/updates", std::nullopt, kActivityTimeout);
  } catch (const std::system_error&) {
    return kUnknownActivity;
  }
  // A reply that is no object, or a reason that is absent, empty or not a string, falls through to
  // the general advice; none of these is presented as proof that nothing is running.
  const auto reason = status.is_object() ? status.find("busyReason") : status.end();
  if (status.is_object() && reason != status.end() && reason->is_string() &&
      !reason->get<std::string>().empty()) {
    return reason->get<std::string>();
  }
  return "Comprueba que no haya una partida o transmisión en uso.";
}

// True while one of the processes listed so far has not ended: a process
// that is being torn down no longer shows its image, and is no longer
// listed, while it still holds its files and listening sockets; its leader
// turns 'Z' before its other threads have let go of them.
bool ending(const std::vector<platform::ProcessIdentity>& seen) {
  return std::any_of(seen.begin(), seen.end(), [](const platform::ProcessIdentity& record) {
    const auto entry = platform::read_process(static_cast<int>(record.pid));
    // The start time guards against a reused pid: if a process listed with start 100 is gone and
    // its pid now shows start 900, that is another process and is not waited for. State 'Z' with
    // one thread counts as ended, 'Z' with three does not.
    return entry && entry->started == record.created && (entry->state != 'Z' || entry->threads > 1);
  });
}

}  // namespace

bool confirm(const std::string& message) { return platform::ask_yes_no(kCloseTitle, message); }

void external_close(const fs::path& given_destination, const fs::path& given_config,
                    const CloseOptions& options) {
  // Only grows, so a process that drops out of the listing is still watched by `ending`. Each poll
  // adds the same records again, which does not change that answer.
  std::vector<platform::ProcessIdentity> seen;
  const auto listed = options.snapshot ? options.snapshot : process_snapshot;
  const auto snapshot = [&](const fs::path& folder, const fs::path& config) {
    std::vector<platform::ProcessIdentity> records = listed(folder, config);
    seen.insert(seen.end(), records.begin(), records.end());
    return records;
  };
  const auto terminate =
      options.terminate ? options.terminate : [](const platform::ProcessIdentity& record) {
        terminate_verified(record);
      };
  const fs::path destination = program_install::resolved(given_destination);
  const fs::path config_path = program_install::resolved(given_config);
  std::error_code error;
  if (!fs::is_regular_file(destination / kProgramName, error)) return;

  const program_install::Marker marker = program_install::installation_marker(destination);
  // The configured path is resolved just like the given one, so two spellings of one path match. A
  // mismatch throws before any process is listed or asked to close.
  if (!program_install::is_owner(marker.get("Owner", "Product")) ||
      program_install::resolved(marker.get("Owner", "ConfigPath")) != config_path) {
    throw InvalidValue("La instalación y configuración no coinciden; no se cerraron procesos.");
  }
  // Every service of the installation reads its configuration first: without
  // one (a first installation cut off before its first start) nothing of it
  // runs.
  if (!fs::is_regular_file(config_path, error)) return;
  // Before `::` only namespaces and types are looked up, so this names the namespace and not the
  // lambda `snapshot` above.
  snapshot::selected(config_path);
  const json::Value config = program::load_config(config_path);

  // With no process listed there is nothing to agree to, so the function returns without a
  // question and without leaving a stop request.
  if (snapshot(destination, config_path).empty()) return;
  // The activity is queried while the question is being built, so the user sees it before
  // deciding. A refusal throws before the stop request is written.
  if (!options.ask("Zivora sigue abierto en esta instalación.\n\n" + activity(config) +
                   "\n\n¿Solicitar el cierre completo de esta instalación antes de continuar? Se "
                   "intentará finalizar la grabación normalmente. Cancelar conserva el programa "
                   "actual.")) {
    throw InvalidValue("Instalación cancelada; Zivora no se cerró.");
  }
  // Written before the window is told to close, so the request already stands when the window
  // goes.
  identity::atomic_json(host_control::data_folder(config) / "desktop-stop.json",
                        {{"reason", "external-installer"}, {"requestedAt", unix_now()}});
  host_control::close_window(config);

  // The time starts after the question has been answered, so a slow answer uses none of it. With a
  // timeout of zero the loop is skipped and the second question follows at once.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (snapshot(destination, config_path).empty() && !ending(seen)) {
      // Closed in order, unless the host says a recording was cut or one
      // was left open: the venue hears of it before the program is
      // replaced.
      if (const auto reason =
              host_control::unclosed_recordings(host_control::data_folder(config), true)) {
        throw InvalidValue(std::string(kCloseUnfinished) + " " + *reason);
      }
      return;
    }
    std::this_thread::sleep_for(kSnapshotPause);
  }
  if (!options.ask("Zivora no terminó de cerrarse.\n\nForzar el cierre puede interrumpir la "
                   "partida, la transmisión o la exportación y perder el último fragmento que se "
                   "está grabando; las grabaciones anteriores se conservan.\n\n¿Forzar el cierre "
                   "solo de los procesos verificados de esta instalación? Si quedan actividades "
                   "pendientes, la instalación se detendrá para que puedan recuperarse.")) {
    throw InvalidValue(
        "No se forzó el cierre. Conserva la versión actual y finaliza las actividades antes de "
        "reintentar.");
  }
  // Lists the processes afresh, since some may have ended or started while the question stood
  // open; ending the earlier records could miss the new ones.
  for (const platform::ProcessIdentity& record : snapshot(destination, config_path)) {
    terminate(record);
  }
  host_control::force_close_window(config);
  // Eight seconds with pauses of 500 ms allow about 16 looks, fewer when the listing itself takes
  // time.
  const auto forced_deadline = std::chrono::steady_clock::now() + kForcedWait;
  while (std::chrono::steady_clock::now() < forced_deadline) {
    if (snapshot(destination, config_path).empty() && !ending(seen)) {
      // An exception from here reaches the caller, so a forced close counts as done only if this
      // call returns.
      program_install::idle(config);
      return;
    }
    std::this_thread::sleep_for(kForcedPause);
  }
  // Reached when the forced wait runs out. Throwing, instead of returning, tells the caller that
  // the installation is not closed.
  throw InvalidValue(
      "Quedan procesos sin cerrar. No se reemplazó el programa ni se borraron bloqueos. "
      "Reinicia el equipo fuera del horario de operación y recupera las actividades "
      "pendientes.");
}

}  // namespace zivora::install
