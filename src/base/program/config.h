#pragma once
// Location and loading of the table's configuration file.
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/refusal.h"

namespace zivora::program {

// A configuration that cannot be used as it stands: missing, unreadable,
// no JSON object, a value of the wrong kind or out of its range. It is the
// venue's to mend, no failure of the program: a service that meets it ends
// with this one Spanish line and status 1, and leaves no error report.
class ConfigRefusal : public std::runtime_error, public Refusal {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kTokenRefusal = "Configura una apiToken de al menos 24 caracteres";
// The placeholder of config.example.json, which no table may run under.
inline constexpr const char* kExampleToken = "SUSTITUYE-CON-SECRETO-FIRME";

inline constexpr const char* kTwoProfilesRefusal =
    "Existen dos perfiles. Soporte debe identificar la instalación; no se mezclaron datos.";

// The path of the configuration file for the given command line: the value
// of `--config` or "--config=", else config.json in the chosen state folder
// (installed program), else config.local.json in ROOT (development run).
std::filesystem::path default_config(const std::vector<std::string>& arguments);
std::filesystem::path default_config();

// The per-user folder that holds the state folders. LOCALAPPDATA when set;
// on Linux otherwise the XDG data folder (XDG_DATA_HOME, else ~/.local/share).
// Empty when none is known.
std::string local_app_data();

// The state folder inside `local_app_data` that holds (or will hold) config.json.
std::filesystem::path select_state_root(const std::string& local_app_data);

// Reads a configuration file into the in-memory configuration with the
// derived keys `ffmpeg`, `dataDir` and `_configPath`, its values checked
// (check_config_values) and its data folder too (check_data_folder).
// Writes nothing. Throws ConfigRefusal.
json::Value load_config(const std::filesystem::path& path);

// A data folder, before any service writes below it: a folder this account
// may write in, or one it can make (the nearest folder on its way takes
// writes). A ConfigRefusal otherwise (a read-only disk, a file in its place
// or on its way) that calls it `name`, which begins "la carpeta".
void check_data_folder(const std::filesystem::path& folder,
                       const std::string& name = "la carpeta de datos");

// The folder of a configuration file that a service makes or locks beside
// (its first run, its start), judged as check_data_folder judges a data
// folder and named "la carpeta de la configuración".
void check_config_folder(const std::filesystem::path& config_path);

// One member's rule, as the configuration and the files it names (the
// point-of-sale bridge file) state them: the member's `key`
// ("updates.channel" for a member of the object member `updates`), whether
// a value is of its kind and range, and the end of the refusal ("un
// texto").
struct MemberRule {
  const char* key;
  bool (*accepts)(const json::Value&);
  const char* expected;
};

// The kinds several files share: a text; a switch (true, false, or null
// for off).
bool is_text(const json::Value& value);
bool is_flag(const json::Value& value);

// A ConfigRefusal "El valor de <key><of> debe ser <expected>" for the first
// member of `object` that its rule refuses; absent members pass.
void check_members(const json::Value& object, std::span<const MemberRule> rules,
                   const std::string& of = "");

// Every member of a configuration that the program reads, checked whenever
// it is loaded, so that no service wraps or misreads one later: a
// ConfigRefusal with the Spanish message for the first member out of its
// range or of another kind ("El valor de replayPort debe ser un puerto
// entre 1 y 65535", "El valor de apiToken debe ser un texto", "El valor de
// updates.channel debe ser un texto"). Absent members keep their defaults
// and pass.
void check_config_values(const json::Value& config);

// The administrator token of a configuration that a table serves or is
// supervised under (the table server, its host and the desktop that starts
// it, the diagnostic supervisor): a text of at least 24 characters other
// than the example's placeholder. A ConfigRefusal kTokenRefusal otherwise,
// so that a host refuses it in its one line before its table server would
// refuse it again at every restart.
void check_api_token(const json::Value& config);

}  // namespace zivora::program
