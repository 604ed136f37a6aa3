// The sweep of the parts that a recorder cut off left in its session folder
// unlisted: the part it was writing when it died, torn.
#include <regex>
#include <set>
#include <system_error>

#include "common/problem_log.h"
#include "shared/media/recorded_parts.h"
#include "table/store/store_core.h"

namespace zivora::store {
namespace fs = std::filesystem;

namespace {

// The names the recorder gives its parts: the first run's "part-", a later
// run's "recovery-" and its 32 hexadecimal digits, then the number.
bool is_part_name(const std::string& name) {
  static const std::regex kPart("(part|recovery-[0-9a-f]{32})-[0-9]{6,}\\.mp4");
  return std::regex_match(name, kPart);
}

}  // namespace

void StoreCore::sweep_torn_parts(std::string_view sid, const fs::path& folder) const {
  const std::string context = "fragmentos de la grabación " + std::string(sid);
  try {
    std::set<std::string> listed;
    for (const media::RecordedPart& part : media::read_recorded_parts(folder).parts)
      listed.insert(part.file);
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    if (error == std::errc::no_such_file_or_directory) return;
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      std::error_code type_error;
      if (!is_part_name(name) || listed.contains(name) || !entry->is_regular_file(type_error) ||
          entry->is_symlink(type_error))
        continue;
      std::error_code removal;
      if (fs::remove(entry->path(), removal)) {
        log_problem(context, "se quitó el fragmento incompleto " + name);
      } else if (removal) {
        log_problem(context, "no se pudo quitar " + name + ": " + removal.message());
      }
    }
    if (error) log_problem(context, error.message());
  } catch (const std::exception& problem) {
    // An unreadable index keeps every part: none can be told torn.
    log_problem(context, problem.what());
  }
}

}  // namespace zivora::store
