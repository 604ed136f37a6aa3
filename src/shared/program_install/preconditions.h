#pragma once
// What must hold before anything changes the program folder of one
// installation: its marker names this system and its configuration, no host
// of it runs, no link lies on the way, and it is idle.
//
// Every refusal is a zivora::InvalidValue carrying the Spanish message.
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contract/identity/file_lock.h"

namespace zivora::program_install {

// The accepted `Product` values of the installation marker.
inline constexpr std::array<std::string_view, 2> OWNERS = {"KorvaneZivoraZ9Q",
                                                           "KorvaneZivoraZ9QFieldPilot"};
bool is_owner(std::string_view product);

// The installation marker "install-owner.ini" as read: sections by exact
// name, keys lower-cased; "DEFAULT" fills keys the other sections lack.
class Marker {
 public:
  std::string get(const std::string& section, std::string_view key,
                  const std::string& fallback = "") const;

 private:
  friend Marker parse_marker(std::string_view text);
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

// Refuses the text with "Marcador de instalación no válido; solicita
// recuperación." when it is not INI.
Marker parse_marker(std::string_view text);

// UTF-16 after FF FE or FE FF, else UTF-8 (mark dropped), else, when
// `ansi_fallback`, strict Windows-1252. Throws InvalidValue naming the
// encoding that failed.
std::string decode_marker_text(std::string_view bytes, bool ansi_fallback);

// The marker of a program folder; an empty one when the file is missing.
Marker installation_marker(const std::filesystem::path& directory);

inline constexpr const char* kLockRefusal =
    "Zivora sigue abierto o cerrándose. Finaliza las actividades, cierra Zivora y vuelve a "
    "intentar.";

// The host lock of the installation, waited for at most 35 s.
[[nodiscard]] identity::FileLockGuard installation_lock(const std::filesystem::path& path);

// Every regular file below the folder (absolute paths); refuses links on the
// way to it and inside it. A missing folder gives an empty list.
std::vector<std::filesystem::path> safe_tree(const std::filesystem::path& directory);

// Whether an installation without its database is refused by idle(): one
// that ran has its database; a first installation whose configuration was
// written beforehand was never started and has none yet.
enum class Database { kRequired, kNotYet };

// Returns when the installation of the loaded configuration is idle: no
// server on its port, its database present (or, with kNotYet, absent), no
// live recording, no export.
void idle(const json::Value& config, Database database = Database::kRequired);

// `path` made absolute against the working folder, "." parts and a trailing
// separator dropped, ".." and links kept.
std::filesystem::path absolute_form(const std::filesystem::path& path);

// Made absolute with links and ".." resolved as far as the path exists.
std::filesystem::path resolved(const std::filesystem::path& path);

// Equal or below, component by component.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace zivora::program_install
