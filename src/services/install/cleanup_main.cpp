/*
 * Parses the command line of one cleanup run, carries out its action and leaves the results as
 * files whose names `companion` derives from the plan path. Prepare and preview share one path:
 * `make_plan` builds the record, then the plan, its readable text and the marker are written in
 * that order, while `Status` shows how far the walk has come. Apply reads the plan back and hands
 * it to `apply_plan`. `cleanup_main` wraps the action and turns an exception into an error report
 * and an exit status.
 */
#include "services/install/cleanup_main.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "base/program/program_paths.h"
#include "common/exit_request.h"
#include "common/file_bytes.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "services/install/cleanup_apply.h"
#include "services/install/cleanup_plan.h"
#include "services/install/install_main.h"

namespace zivora::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The error text in `stop_installation` spells out this number, so the two change together.
constexpr auto kStopLimit = 90s;
// In seconds. Progress is told file by file, and each text costs a write and a rename, so most
// calls must only count.
constexpr double kProgressInterval = 0.35;
constexpr const char* kCleanupUsage =
    "usage: KorvaneZivoraZ9Q --service cleanup [-h] [--config CONFIG] --action "
    "{prepare,preview,apply} [--mode {reset,purge}] --plan PLAN";
constexpr const char* kCleanupHelp =
    "\n\noptions:\n  -h, --help            show this help message and exit\n"
    "  --config CONFIG\n  --action {prepare,preview,apply}\n  --mode {reset,purge}\n"
    "  --plan PLAN\n";

struct CleanupOptions {
  std::string config;
  std::string action;
  std::optional<std::string> mode;
  std::string plan;
};

// Called before the try block of `cleanup_main`: a bad command line leaves no error report,
// because the plan path that would name the report may not be known yet.
CleanupOptions parse_cleanup(const std::vector<std::string>& arguments) {
  static constexpr std::array<program::LongOption, 4> names = {
      {{"--config"}, {"--action"}, {"--mode"}, {"--plan"}}};
  std::map<std::string, std::string> values =
      program::parse_long_options(arguments, names, kCleanupUsage, kCleanupHelp);
  // An absent option passes this check; `require_options` below decides which ones must be there.
  const auto choice = [&](const char* name, std::initializer_list<std::string_view> choices) {
    const auto found = values.find(name);
    if (found != values.end() &&
        std::find(choices.begin(), choices.end(), found->second) == choices.end()) {
      program::invalid_choice(name, found->second, choices);
    }
  };
  choice("--action", {"prepare", "preview", "apply"});
  choice("--mode", {"reset", "purge"});
  program::require_options(values, {"--action", "--plan"});
  CleanupOptions options;
  options.config = values.contains("--config") ? values["--config"]
                                               : program::default_config(arguments).string();
  options.action = values["--action"];
  // Stays empty when not given. Apply does not look at it, but `make_plan` refuses an empty mode.
  if (values.contains("--mode")) options.mode = values["--mode"];
  options.plan = values["--plan"];
  return options;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes what is still buffered, so a full disk may show up only now. The stream is
  // therefore tested after the close and not after the write.
  out.close();
  if (!out) throw OsError("No se pudo escribir " + path.string());
}

std::string with_crlf(const std::string& text) {
  std::string result;
  for (const char c : text) {
    // Adds a CR only where the LF has none: "a\nb\r\nc" becomes "a\r\nb\r\nc", with no doubled CR.
    if (c == '\n' && (result.empty() || result.back() != '\r')) result += '\r';
    result += c;
  }
  return result;
}

// Status texts: written whole to the temporary file and renamed over the
// status, so a reader sees the old or the new one; a failure skips it.
class Status {
 public:
  // Both names lie in the plan's folder, so the rename in `notify` stays within one folder.
  explicit Status(const fs::path& plan)
      : status_(companion(plan, ".status")), temporary_(companion(plan, ".status.tmp")) {}

  void notify(const std::string& text) {
    try {
      write_bytes(temporary_, utf16_with_mark(text));
      fs::rename(temporary_, status_);
    } catch (const std::exception&) {
    }
  }

  void progress(const fs::path& file) {
    // A set and not a counter, because `make_plan` walks some folders twice: a file found under a
    // listed name and again in the walk of the state folder counts once.
    seen_.insert(file);
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Zero means that no count has been shown, so the first file is told at once. Files found
    // within the interval are counted but wait for a later call, so the last text may show fewer
    // than the total.
    if (last_update_ == 0 || now - last_update_ >= kProgressInterval) {
      notify("Revisando archivos de Zivora: " + std::to_string(seen_.size()));
      last_update_ = now;
    }
  }

 private:
  fs::path status_;
  fs::path temporary_;
  std::set<fs::path> seen_;
  double last_update_ = 0;
};

void stop_installation(const std::string& config) {
  platform::Process stop = platform::Process::spawn(
      {program::program_executable().string(), "--service", "stop", "--config", config},
      {.in = platform::Redirect::inherit()});
  const std::optional<int> status = stop.wait_for(kStopLimit);
  // No status means the time ran out. The exception keeps `run_action` from planning over files
  // that a running installation may still be changing.
  if (!status) {
    stop.stop(0ms);
    throw std::runtime_error(
        "El servicio \"stop\" no terminó en 90 segundos; no se preparó la limpieza.");
  }
  if (*status != 0)
    throw InvalidValue("No se pudo cerrar Zivora. Finaliza la grabación y vuelve a intentar.");
}

void run_action(const CleanupOptions& options) {
  const fs::path plan_path = options.plan;
  if (options.action == "apply") {
    const std::string bytes = read_file_bytes(plan_path);
    // `write_bytes` puts no mark in front of the plan, so a file that starts with one was not left
    // as this program wrote it.
    if (!valid_utf8(bytes) || bytes.starts_with("\xEF\xBB\xBF"))
      throw InvalidValue("El plan de limpieza no es UTF-8 sin marca.");
    apply_plan(json::parse_strict(bytes), options.config);
    return;
  }
  // Created after the apply branch has returned, so apply writes no status texts.
  Status status(plan_path);
  if (options.action == "prepare") {
    status.notify("Cerrando los procesos de Zivora");
    stop_installation(options.config);
  }
  status.notify("Revisando los archivos de Zivora");
  const json::Value plan =
      make_plan(options.config, options.mode, [&](const fs::path& file) { status.progress(file); });
  write_bytes(plan_path, output_line(plan));
  write_bytes(companion(plan_path, ".txt"), utf16_with_mark(preview_text(plan)));
  // Comes last: whoever waits for this file finds the plan and its text already written and
  // closed. An exception in any earlier step leaves it unwritten.
  write_bytes(companion(plan_path, ".ready"), "ready");
}

}  // namespace

fs::path companion(const fs::path& plan, const std::string& suffix) {
  const std::string name = plan.filename().string();
  const auto dot = name.rfind('.');
  // A dot counts only with something on both sides. With ".txt", "a.b.json" gives "a.b.txt", while
  // ".plan" gives ".plan.txt" and "plan." gives "plan..txt".
  const bool extension = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
  return plan.parent_path() / ((extension ? name.substr(0, dot) : name) + suffix);
}

std::string preview_text(const json::Value& plan) {
  // `paths` tells the two shapes in the plan apart: "files" holds objects with a "path", the other
  // lists hold plain strings. The line break goes between items, so the caller adds the ones
  // around the list.
  const auto list = [](const json::Value& items, bool paths) {
    std::string text;
    for (const json::Value& item : items) {
      if (!text.empty()) text += "\r\n";
      text += paths ? item.at("path").get<std::string>() : item.get<std::string>();
    }
    return text;
  };
  const json::Value& files = plan.at("files");
  const json::Value& unknown = plan.at("unknown");
  const json::Value& preserved = plan.at("preserved");
  std::string text = "Se eliminarán " + std::to_string(files.size()) + " archivos.\r\n";
  const auto interrupted = plan.at("interruptedSessions").get<std::int64_t>();
  if (interrupted != 0) {
    text += "Grabaciones interrumpidas incluidas en la revisión: " + std::to_string(interrupted) +
            ".\r\n";
  }
  text += "Se conservarán " + std::to_string(preserved.size()) + " archivos de video.\r\n\r\n";
  text += list(files, true);
  if (!unknown.empty())
    text += "\r\n\r\nArchivos no reconocidos (se conservan):\r\n" + list(unknown, false);
  if (!preserved.empty()) text += "\r\n\r\nVideos conservados:\r\n" + list(preserved, false);
  return text;
}

std::string utf16_with_mark(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  const auto points = code_points(text);
  if (!points) throw InvalidValue("El texto no es UTF-8 válido.");
  const auto unit = [&](char32_t value) {
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>(value >> 8);
  };
  for (const char32_t point : *points) {
    // Points above FFFF become a surrogate pair. For U+1F600 the rest is F600: its upper bits give
    // D83D, its lower ten bits DE00, written as the bytes 3D D8 00 DE.
    if (point >= 0x10000) {
      unit(0xD800 + ((point - 0x10000) >> 10));
      unit(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      unit(point);
    }
  }
  return bytes;
}

void cleanup_main() {
  const CleanupOptions options = parse_cleanup(program::command_line());
  try {
    run_action(options);
  } catch (const ExitRequest&) {
    // This exception already carries its own exit status, so it passes on without a report.
    throw;
  } catch (const std::exception& error) {
    const fs::path report = companion(options.plan, ".error.txt");
    std::error_code missing;
    // `utf16_with_mark` throws on text that is not UTF-8, which would lose the report. In such a
    // text every byte above 7F becomes '?', accented letters included.
    std::string text = error.what();
    // A system error may quote a file name that is not UTF-8.
    if (!valid_utf8(text))
      std::replace_if(
          text.begin(), text.end(), [](char c) { return c & 0x80; }, '?');
    // A bare name such as "plan.json" has an empty parent path; made absolute, it gets the current
    // folder. Where the folder does not exist the report is skipped, and the status is still 2.
    if (fs::is_directory(fs::absolute(options.plan).parent_path(), missing))
      write_bytes(report, utf16_with_mark(with_crlf(text)));
    throw ExitRequest::with_status(2);
  }
}

}  // namespace zivora::install
