#pragma once
// What every part of the updates needs before any manager exists: the
// update error, the installer size limit, the updates folder of a
// configuration and the lenient reader of the JSON files kept there. The
// desktop host and the update worker use the same folder and reader.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>

#include "common/json.h"
#include "platform/errors.h"
#include "platform/kiosk_windows.h"

namespace zivora::updates {

// A place in this program's source, taken where a call is written (the
// default argument of current() is the caller's). libstdc++ offers
// std::source_location only to a compiler with a builtin that clang 14
// lacks; there (the fuzz build) the same face made of the older builtins,
// whose function name is unqualified.
#if defined(__cpp_lib_source_location)
using SourceSite = std::source_location;
#else
class SourceSite {
 public:
  static constexpr SourceSite current(const char* file = __builtin_FILE(),
                                      const char* function = __builtin_FUNCTION(),
                                      unsigned line = __builtin_LINE()) {
    return SourceSite(file, function, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr const char* function_name() const { return function_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceSite(const char* file, const char* function, unsigned line)
      : file_(file), function_(function), line_(line) {}
  const char* file_;
  const char* function_;
  unsigned line_;
};
#endif

// A refused or failed update step, with one Spanish sentence for the
// operator and no status. An invalid value, so that a request handler that
// does not know it answers it as invalid input. It keeps where it was made,
// which a stripped program's trace cannot tell.
class UpdateError : public InvalidValue {
 public:
  explicit UpdateError(const std::string& message, SourceSite where = SourceSite::current())
      : InvalidValue(message), where_(where) {}
  const SourceSite& where() const { return where_; }

 private:
  SourceSite where_;
};

inline constexpr std::int64_t MAX_INSTALLER = 1073741824;

// What the desktop and the update manager tell of an installation that a
// worker left unfinished (installing.json stayed behind).
inline constexpr const char* kUpdateInterrupted =
    "La actualización se interrumpió. Solicita recuperación al proveedor; el respaldo está en la "
    "carpeta updates/recovery junto a la configuración. Tus videos se conservan.";

// What status.json says of an installation whose worker ended before it
// finished, once a later start settled it without the new version.
inline constexpr const char* kUpdateNotCompleted =
    "No se completó la actualización. Se restauró la versión anterior.";

// "updates" beside the loaded configuration file (`_configPath`), else in
// the data folder (`dataDir`). Creates nothing. InvalidValue when the
// configuration names neither.
std::filesystem::path update_directory(const json::Value& config);

// The JSON value of a file, or `fallback` when it is missing, unreadable,
// not UTF-8 or not JSON (a byte-order mark counts as not JSON). A null
// fallback gives an empty object.
json::Value read_json(const std::filesystem::path& path, json::Value fallback = nullptr);

// read_json of a file that must hold an object; anything else reads as {}.
json::Value read_object(const std::filesystem::path& path);

// The job file a worker is given (--job): its object. A job a person named
// wrong or that another program damaged is refused in one line, with no
// report (ExitRequest::refusal): when the file is missing, cannot be read
// or holds no JSON object. `what` names the job in the refusal ("el trabajo
// de actualización").
json::Value read_job_file(const std::filesystem::path& path, const std::string& what);

// Runs a worker's checks of its job, made before anything is touched: an
// UpdateError they meet (a job of another installation, product or folder)
// is refused in one line with no report, as read_job_file's refusals are.
void check_job(const std::function<void()>& checks);

// The member of installing.json and of the worker's update-job.json that
// names one installation request.
inline constexpr const char* kRequestId = "requestId";

// The file name of the table's executable, which the update worker runs as.
inline constexpr const char* kProgramName = "KorvaneZivoraZ9Q";

// Overlays the fields on the status record of an updates folder
// (status.json) and writes it back whole; a missing or broken record, or
// one that is no object, counts as empty. What both update workers report.
void merge_status(const std::filesystem::path& status_file, const json::Value& fields);

// merge_status tried up to `tries` times, a second apart (a disk that
// another writer filled may have room again), each failure logged on
// standard error: for the status written once the new version runs, or
// once the job failed, which must not change how the job ends. False when
// no try succeeded.
bool merge_status_logged(const std::filesystem::path& status_file, const json::Value& fields,
                         int tries = 1);

// The record of a worker process in worker-active.json: its pid, creation
// time and executable path.
json::Value worker_record(const platform::ProcessIdentity& identity);

// Whether the update worker recorded in worker-active.json of the updates
// folder `directory` is still that same process running `program_name`:
// its whole identity (pid, creation time, executable path) and nothing
// else.
bool worker_active(const std::filesystem::path& directory, const std::string& program_name);
// The table's: its updates folder, its executable.
bool worker_active(const json::Value& config);

// Records the process `pid` running `program_name` as the worker of the
// updates folder; nothing when `pid` is not such a process.
void record_worker(const std::filesystem::path& directory, int pid,
                   const std::string& program_name);

// A worker's record of itself for the length of its run: written when it
// begins, removed when it ends while the file still names it (a worker that
// took its job up since keeps its own).
class OwnWorkerRecord {
 public:
  OwnWorkerRecord(std::filesystem::path directory, const std::string& program_name);
  ~OwnWorkerRecord();
  OwnWorkerRecord(const OwnWorkerRecord&) = delete;
  OwnWorkerRecord& operator=(const OwnWorkerRecord&) = delete;

 private:
  std::filesystem::path directory_;
  json::Value record_;  // null when this process has no identity to record
};

}  // namespace zivora::updates
