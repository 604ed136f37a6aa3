/*
 * Decides whether an installation may go on: which product the folder's marker names, whether
 * links lie in the program's path or tree, and whether the program still runs or has work pending.
 * The marker goes from bytes to text in decode_marker_text, then through parse_marker into the
 * sections that Marker::get looks up. A refusal is an InvalidValue carrying its message.
 */
#include "shared/program_install/preconditions.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

#include "common/file_bytes.h"
#include "common/resolved_path.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "contract/identity/identity_errors.h"
#include "platform/errors.h"
#include "platform/port_probe.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMarkerLimit = 16384;
constexpr const char* kMarkerBroken = "Marcador de instalación no válido; solicita recuperación.";

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return text;
}

// The carriage return is in the set so that CRLF lines lose theirs. The result views the caller's
// text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\f\v\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\f\v\r");
  return text.substr(first, last - first + 1);
}

// Looks at the path itself without following it; a missing path counts as no link.
bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) throw InvalidValue("El marcador no es UTF-16 válido.");
  std::u32string points;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    char32_t unit = big_endian ? (a << 8 | b) : (b << 8 | a);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The low half must be there whole: with exactly four bytes left, i + 3 is the last index
      // and passes.
      if (i + 3 >= bytes.size()) throw InvalidValue("El marcador no es UTF-16 válido.");
      const auto c = static_cast<unsigned char>(bytes[i + 2]);
      const auto d = static_cast<unsigned char>(bytes[i + 3]);
      const char32_t low = big_endian ? (c << 8 | d) : (d << 8 | c);
      if (low < 0xDC00 || low > 0xDFFF) throw InvalidValue("El marcador no es UTF-16 válido.");
      // Each half gives ten bits: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw InvalidValue("El marcador no es UTF-16 válido.");
    }
    points.push_back(unit);
  }
  return to_utf8(points);
}

// Windows-1252, strictly: its five undefined bytes fail.
std::string windows_1252_to_utf8(std::string_view bytes) {
  // Characters of bytes 0x80 to 0x9F, with 0 where there is none; other bytes equal their code
  // point, so 0x80 gives U+20AC and 0xE9 stays U+00E9.
  static constexpr char32_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::u32string points;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    char32_t point = byte;
    if (byte >= 0x80 && byte < 0xA0) {
      point = kHigh[byte - 0x80];
      if (point == 0)
        throw InvalidValue("El marcador no se puede leer en la página de códigos ANSI.");
    }
    points.push_back(point);
  }
  return to_utf8(points);
}

}  // namespace

bool is_owner(std::string_view product) {
  return std::find(OWNERS.begin(), OWNERS.end(), trimmed(product)) != OWNERS.end();
}

// Keys are compared in lower case, as parse_marker stores them, but section names exactly as
// written. DEFAULT fills in a key missing from a section that exists; without the section the
// fallback is returned at once.
std::string Marker::get(const std::string& section, std::string_view key,
                        const std::string& fallback) const {
  const std::string name = lowered(std::string(key));
  const auto found = sections_.find(section);
  if (found == sections_.end()) return fallback;
  if (const auto value = found->second.find(name); value != found->second.end()) {
    return value->second;
  }
  if (const auto defaults = sections_.find("DEFAULT"); defaults != sections_.end()) {
    if (const auto value = defaults->second.find(name); value != defaults->second.end()) {
      return value->second;
    }
  }
  return fallback;
}

// A repeated section, a key repeated in its section (case ignored), an entry before the first
// section or one without a separator refuses the whole text. Empty text gives an empty marker.
Marker parse_marker(std::string_view text) {
  Marker marker;
  std::map<std::string, std::string>* section = nullptr;
  std::string* value = nullptr;  // the entry that an indented line continues
  std::size_t entry_indent = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#' || content.front() == ';') continue;
    const std::size_t indent = line.find_first_not_of(" \t\f\v");
    // Tested before headers and keys, so a deeper-indented "[x]" or "k=v" is text of the value: "a
    // = 1" followed by "  b" stores 1, a newline and b. Blank and comment lines do not end the
    // entry.
    if (value && indent > entry_indent) {
      *value += "\n";
      *value += content;
      continue;
    }
    if (content.front() == '[' && content.back() == ']' && content.size() > 2) {
      const std::string name(content.substr(1, content.size() - 2));
      if (marker.sections_.contains(name)) throw InvalidValue(kMarkerBroken);
      section = &marker.sections_[name];
      // Without this, an indented line after the header would be appended to the last value of the
      // previous section.
      value = nullptr;
      continue;
    }
    if (!section) throw InvalidValue(kMarkerBroken);
    // The first separator wins, so "a=b:c" gives the key a and the value b:c.
    const auto split = content.find_first_of("=:");
    if (split == std::string_view::npos) throw InvalidValue(kMarkerBroken);
    const std::string key = lowered(std::string(trimmed(content.substr(0, split))));
    if (section->contains(key)) throw InvalidValue(kMarkerBroken);
    value = &(*section)[key];
    *value = std::string(trimmed(content.substr(split + 1)));
    entry_indent = indent;
  }
  return marker;
}

// The order matters: neither UTF-16 mark can begin valid UTF-8, and Windows-1252 comes last
// because it accepts nearly all bytes and would turn UTF-8 letters into wrong characters.
std::string decode_marker_text(std::string_view bytes, bool ansi_fallback) {
  if (bytes.starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), true);
  if (valid_utf8(bytes)) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return std::string(bytes);
  }
  if (!ansi_fallback) throw InvalidValue("El marcador no es UTF-8 válido.");
  return windows_1252_to_utf8(bytes);
}

Marker installation_marker(const fs::path& directory) {
  const fs::path path = directory / "install-owner.ini";
  if (is_link(directory) || is_link(path)) {
    throw InvalidValue("Marcador de instalación no válido: contiene enlaces.");
  }
  std::error_code error;
  // A missing file gives an empty marker, so a later get returns its fallback.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return {};
  if (fs::file_size(path) > kMarkerLimit) throw InvalidValue("Marcador de instalación no válido.");
  return parse_marker(decode_marker_text(read_file_bytes(path), true));
}

identity::FileLockGuard installation_lock(const fs::path& path) {
  try {
    return identity::file_lock(path, std::chrono::seconds(35));
  } catch (const identity::IdentityError&) {
    throw InvalidValue(kLockRefusal);
  }
}

// Links are not resolved, so safe_tree can still find them. The empty last part of "/a/b/" must
// go, because with a trailing separator the link test would look through a link to its target.
// Parts named ".." stay.
fs::path absolute_form(const fs::path& path) {
  fs::path result;
  for (const fs::path& part : fs::absolute(path)) {
    if (part == "." || part.empty()) continue;
    result /= part;
  }
  return result;
}

fs::path resolved(const fs::path& path) { return resolved_path(path); }

// Compares whole components, so "/a/bc" is not inside "/a/b", while "/a/b" is inside itself.
// Nothing is resolved here: both paths must already have the same form.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Lists regular files below the folder as absolute paths, or nothing when it is no directory. A
// link at the folder, at a parent up to the root, or met during the walk throws instead of giving
// a shorter list.
std::vector<fs::path> safe_tree(const fs::path& directory) {
  const fs::path folder = absolute_form(directory);
  for (fs::path at = folder;; at = at.parent_path()) {
    if (is_link(at)) throw InvalidValue("La carpeta del programa contiene enlaces.");
    // The root is its own parent, which ends the climb once the root has been tested too.
    if (at == at.parent_path()) break;
  }
  std::vector<fs::path> files;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return files;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status))
      throw InvalidValue("El programa contiene enlaces; no se reemplazó ningún archivo.");
    if (fs::is_regular_file(status)) files.push_back(it->path());
  }
  return files;
}

// Returns normally when no check refuses; the first that does gives the message, and the database
// is opened only after the port and its path have passed.
void idle(const json::Value& config, Database database) {
  const auto port = config.find("port");
  if (port == config.end() || !port->is_number_integer()) {
    throw InvalidValue("La configuración no tiene un \"port\" entero.");
  }
  const auto number = port->get<std::int64_t>();
  // The range is tested before the cast, which would wrap 65537 to 1 and probe another port.
  if (number > 0 && number <= 65535 &&
      platform::loopback_port_answers(static_cast<std::uint16_t>(number),
                                      std::chrono::milliseconds(300))) {
    throw InvalidValue(
        "Cierra Zivora después de finalizar partida, grabación y transmisión. No se cerró "
        "automáticamente.");
  }
  const auto data = config.find("dataDir");
  if (data == config.end() || !data->is_string()) {
    throw InvalidValue("La configuración no tiene \"dataDir\".");
  }
  const fs::path database_file = fs::path(data->get<std::string>()) / "zud.avorir";
  std::error_code error;
  if (!fs::is_regular_file(database_file, error)) {
    // The path's own status is asked, so a link whose target is gone still counts as present and
    // is refused even with kNotYet.
    if (database == Database::kNotYet && !fs::exists(fs::symlink_status(database_file, error)))
      return;
    throw InvalidValue("No se encontró la base de la instalación anterior; solicita recuperación.");
  }
  // Read-only, so the check neither creates nor changes the database; another connection's lock is
  // waited for up to two seconds.
  sqlite::Connection connection = sqlite::Connection::open(
      database_file, {.read_only = true, .busy_timeout = std::chrono::seconds(2)});
  if (connection.query_one("SELECT 1 FROM sessions WHERE status IN "
                           "('starting','recording','closing','interrupted') LIMIT 1")) {
    throw InvalidValue("Recupera o finaliza la grabación pendiente antes de instalar.");
  }
  if (connection.query_one("SELECT 1 FROM clips WHERE status='exporting' LIMIT 1")) {
    throw InvalidValue("Espera a que termine la exportación de clips.");
  }
}

}  // namespace zivora::program_install
