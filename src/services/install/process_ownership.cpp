/*
 * Decides which running processes belong to one installation and pins them so that they can be
 * ended later. process_rows reads the machine's process table, select_owned picks the service
 * processes and their ffmpeg descendants from those rows, and process_snapshot ties each pick to a
 * fresh identity. terminate_verified takes such an identity, not a bare process id. Paths are
 * compared after both sides have gone through resolved.
 */
#include "services/install/process_ownership.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "base/program/ffmpeg_binary.h"
#include "common/file_bytes.h"
#include "common/json.h"
#include "platform/process_table.h"
#include "shared/program_install/preconditions.h"

namespace zivora::install {

namespace fs = std::filesystem;

namespace {

// Lowers ASCII letters only and tests the start of the name, so "FFmpeg-custom" matches. The name
// is just a first filter; select_owned also demands a recorded parent and an accepted location.
bool is_ffmpeg(const fs::path& path) {
  std::string name = path.filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return name.starts_with("ffmpeg");
}

// The element after the first occurrence of `option`, when there is one.
std::optional<std::string> value_after(const std::vector<std::string>& args,
                                       std::string_view option) {
  // The option must be an element of its own: `--config /x` is found, `--config=/x` is not, and an
  // option in last place has no value.
  const auto found = std::find(args.begin(), args.end(), option);
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return *(found + 1);
}

bool owned_service(std::string_view service) {
  return std::find(OWNED_SERVICES.begin(), OWNED_SERVICES.end(), service) != OWNED_SERVICES.end();
}

// The ffmpeg that the installation's recorder runs: configured, the program
// folder's, or the search path's.
std::vector<fs::path> installation_ffmpegs(const fs::path& destination,
                                           const fs::path& config_path) {
  json::Value config = json::Value::object();
  try {
    const json::Value read = json::parse_strict(read_file_bytes(config_path));
    if (read.is_object()) config = read;
  } catch (const std::exception&) {
    // Without a readable configuration only the program folder's counts.
  }
  try {
    return {program_install::resolved(
        program::ffmpeg_binary(config, program_install::resolved(destination)))};
  } catch (const std::exception&) {
    // An empty list leaves the program folder as the only place where select_owned accepts an
    // ffmpeg.
    return {};
  }
}

}  // namespace

std::vector<ProcessRow> select_owned(const std::vector<ProcessRow>& rows,
                                     const fs::path& destination, const fs::path& config_path,
                                     const std::vector<fs::path>& ffmpegs) {
  const fs::path folder = program_install::resolved(destination);
  const fs::path program = folder / kProgramName;
  const fs::path config = program_install::resolved(config_path);
  std::vector<ProcessRow> owned;
  // Serves as a set of the process ids already taken; only the keys are looked at.
  std::map<int, bool> recorded;
  for (const ProcessRow& row : rows) {
    // A root needs all three: this program file, this configuration and one of the owned services.
    // Failing any of them leaves the row out.
    if (row.executable.empty() || program_install::resolved(row.executable) != program) continue;
    const auto given = value_after(row.args, "--config");
    if (!given || program_install::resolved(*given) != config) continue;
    const auto service = value_after(row.args, "--service");
    if (!service || !owned_service(*service)) continue;
    // emplace reports false for an id already present, so a repeated row is added once.
    if (recorded.emplace(row.pid, true).second) owned.push_back(row);
  }
  // Passes until one adds nothing: a recorded id is never recorded again, so
  // parent cycles end too.
  for (bool grew = true; grew;) {
    // Rows may list a child before its parent. With 30 (parent 20), 20 (parent 10) and the root
    // 10, the first pass adds 20, the second adds 30 and the third adds nothing, which ends the
    // loop.
    grew = false;
    for (const ProcessRow& row : rows) {
      if (recorded.contains(row.pid) || !recorded.contains(row.parent) || row.executable.empty())
        continue;
      const fs::path image = program_install::resolved(row.executable);
      if (!is_ffmpeg(image)) continue;
      if (!program_install::inside(image, folder) &&
          std::find(ffmpegs.begin(), ffmpegs.end(), image) == ffmpegs.end())
        continue;
      recorded.emplace(row.pid, true);
      owned.push_back(row);
      grew = true;
    }
  }
  return owned;
}

std::vector<ProcessRow> process_rows() {
  std::vector<ProcessRow> rows;
  for (const platform::ProcessEntry& entry : platform::process_table()) {
    // A zombie has already ended and only waits for its parent to collect it.
    if (entry.state == 'Z') continue;
    const fs::path executable = platform::process_executable(entry.pid);
    // Without a readable executable, ownership cannot be shown, so the row is dropped.
    if (executable.empty()) continue;
    if (executable.filename() != kProgramName && !is_ffmpeg(executable)) continue;
    rows.push_back(
        {entry.pid, entry.parent, executable.string(), platform::process_arguments(entry.pid)});
  }
  return rows;
}

std::vector<platform::ProcessIdentity> process_snapshot(const fs::path& destination,
                                                        const fs::path& config_path) {
  const std::vector<ProcessRow> selected = select_owned(
      process_rows(), destination, config_path, installation_ffmpegs(destination, config_path));
  std::map<int, platform::ProcessIdentity> kept;
  for (const ProcessRow& row : selected) {
    // The process may have ended, or its id may have passed to another, since the listing. The
    // identity is therefore read afresh and kept only if its path still matches the listed one.
    const auto identity = platform::process_identity(static_cast<std::uint32_t>(row.pid),
                                                     fs::path(row.executable).filename().string());
    if (identity &&
        program_install::resolved(identity->path) == program_install::resolved(row.executable))
      kept[row.pid] = *identity;
  }
  std::vector<platform::ProcessIdentity> result;
  for (const ProcessRow& row : selected) {
    const auto found = kept.find(row.pid);
    if (found == kept.end()) continue;
    if (is_ffmpeg(found->second.path)) {
      // A child cannot be older than its parent: an older one means the
      // parent's id was reused.
      const auto parent = kept.find(row.parent);
      // With a parent created at 500, an ffmpeg created at 400 is dropped and one created at 500
      // or later stays. An ffmpeg whose parent could not be pinned is dropped too.
      if (parent == kept.end() || found->second.created < parent->second.created) continue;
    }
    result.push_back(found->second);
  }
  return result;
}

// The expected name comes from the record's own path, so the caller cannot pass one that disagrees
// with it.
bool terminate_verified(const platform::ProcessIdentity& record) {
  return platform::kill_identified(record, fs::path(record.path).filename().string());
}

}  // namespace zivora::install
