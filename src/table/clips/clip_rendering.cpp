// The export job: joins the recorded parts that cover the interval with
// ffmpeg's concat reader, cuts the interval, encodes it under a temporary
// name and moves it into place, then marks the clip ready or failed.
#include "table/clips/clip_rendering.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/api_error.h"
#include "common/ffmpeg_concat.h"
#include "common/file_bytes.h"
#include "common/problem_log.h"
#include "common/vp8_encoder.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "shared/media/media_ledger.h"
#include "shared/media/recorded_parts.h"
#include "table/store/store_core.h"

namespace zivora::clips {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// ffmpeg's captured error output travels with the failure to the error log.
class ExportFailure : public std::runtime_error {
 public:
  ExportFailure(const std::string& message, std::string error_output = {})
      : std::runtime_error(message), error_output(std::move(error_output)) {}
  std::string error_output;
};

// U+FFFD for every byte that does not start a valid UTF-8 sequence.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80             ? 1
                         : (byte & 0xe0) == 0xc0 ? 2
                         : (byte & 0xf0) == 0xe0 ? 3
                         : (byte & 0xf8) == 0xf0 ? 4
                                                 : 0;
    bool valid = length != 0 && i + length <= text.size();
    std::uint32_t code = length == 1   ? byte
                         : length == 2 ? byte & 0x1f
                         : length == 3 ? byte & 0x0f
                                       : byte & 0x07;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    if (valid && length > 1) {
      static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= kSmallest[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string forward_slashes(const fs::path& path) {
  std::string text = path.generic_string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw ExportFailure("No se pudo escribir " + path.filename().string());
}

struct Failure {
  std::string kind;  // as the error log names it
  std::string message;
  std::string error_output;  // ffmpeg's, when it ran
};

// The failure being handled; called inside a handler.
Failure current_failure() {
  try {
    throw;
  } catch (const ExportFailure& error) {
    return {"ExportFailure", error.what(), error.error_output};
  } catch (const ApiError& error) {
    return {"ApiError", error.what(), {}};
  } catch (const fs::filesystem_error& error) {
    return {"FileError", error.what(), {}};
  } catch (const OsError& error) {
    return {"OsError", error.what(), {}};
  } catch (const std::exception& error) {
    return {"Error", error.what(), {}};
  } catch (...) {
    return {"Error", "error desconocido", {}};
  }
}

}  // namespace

std::string seconds_text(double seconds) {
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string concat_list(const std::vector<std::string>& paths,
                        const std::vector<RecordedPart>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const RecordedPart& part = parts[i];
    std::string path = forward_slashes(fs::absolute(paths.at(i)));
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.9f", part.end - part.start);
    text += concat_file_line(path);
    text += kLineEnd;
    text += "duration ";
    text += duration;
    text += kLineEnd;
  }
  return text;
}

std::vector<std::string> export_arguments(const std::string& ffmpeg, const fs::path& manifest,
                                          const json::Value& start, const json::Value& end,
                                          double first_part_start, const fs::path& output,
                                          bool broadcast) {
  const std::string offset = seconds_text(start.get<double>() - first_part_start);
  const std::string length =
      start.is_number_integer() && end.is_number_integer()
          ? std::to_string(end.get<std::int64_t>() - start.get<std::int64_t>())
          : seconds_text(end.get<double>() - start.get<double>());
  std::vector<std::string> argv{ffmpeg,
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-nostdin",
                                "-y",
                                "-threads",
                                "2",
                                "-filter_threads",
                                "1",
                                "-filter_complex_threads",
                                "1",
                                "-f",
                                "concat",
                                "-safe",
                                "0",
                                "-i",
                                manifest.string(),
                                "-ss",
                                offset,
                                "-t",
                                length,
                                "-map",
                                "0:v:0",
                                "-an"};
  if (broadcast) {
    for (std::string& argument : broadcast_webm_arguments()) argv.push_back(std::move(argument));
    argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-threads", "2", "-crf",
                             "20", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
  }
  argv.push_back(output.string());
  return argv;
}

std::string error_log_text(std::string_view description, std::string_view error_output) {
  std::string text(description);
  if (!error_output.empty()) {
    text += '\n';
    text += replace_invalid_utf8(error_output);
  }
  // Cut by characters, never inside one.
  std::size_t characters = 0;
  for (std::size_t at = text.size(); at > 0; --at) {
    if ((static_cast<unsigned char>(text[at - 1]) & 0xc0) != 0x80 &&
        ++characters == kErrorLogCharacters) {
      return text.substr(at - 1);
    }
  }
  return text;
}

ExportFiles export_files(const json::Value& config, const fs::path& session_root,
                         const std::string& cid, bool broadcast) {
  const std::string suffix = broadcast ? ".webm" : ".mp4";
  ExportFiles files;
  files.directory = broadcast ? fs::path(config.at("dataDir").get<std::string>()) / "replay-cache"
                              : session_root / "clips";
  files.manifest = files.directory / (cid + ".txt");
  files.temp = files.directory / (cid + ".partial" + suffix);
  files.output = files.directory / (cid + suffix);
  return files;
}

void ClipService::render(const std::string& cid, const std::string& sid, const json::Value& start,
                         const json::Value& end, const std::vector<RecordedPart>& parts,
                         bool broadcast) {
  std::optional<fs::path> directory;
  fs::path manifest;
  fs::path temp;
  try {
    const json::Value config = *store.config();
    const ExportFiles files = export_files(config, store.media_root(sid), cid, broadcast);
    directory = files.directory;
    manifest = files.manifest;
    temp = files.temp;
    const fs::path& output = files.output;
    if (broadcast) {
      // Every name the copy can take goes into the ledger before any exists,
      // so that expiry deletes the copy with its session.
      for (const char* name : {".txt", ".partial.webm", ".webm", ".error.log"}) {
        media::register_derived(store.data, sid, *directory / (cid + name));
      }
    }

    // Only the folder itself: its parent is the data folder or the media
    // root, whose absence is a failure of its own; nothing is written under
    // a mount point whose drive went while the export waited.
    if (!store.media_root_present(store.media_root(sid))) throw ExportFailure(store::kDriveMissing);
    fs::create_directory(*directory);
    if (broadcast && !store.session(sid).at("mediaAvailable").get<bool>()) {
      throw ExportFailure("La grabación ya no está disponible");
    }
    if (store.free_bytes(*directory) < store.minimum_free_bytes()) {
      throw ExportFailure("Espacio insuficiente para exportar");
    }
    // Held through ffmpeg's run: it reads the parts that were checked,
    // whatever their names point at by then.
    std::vector<std::string> names;
    for (const RecordedPart& part : parts) names.push_back(part.file);
    const media::PartsForChild sources = media::open_parts_for_child(store.media(sid), names);
    write_file(manifest, concat_list(sources.paths, parts));
    const auto argv = export_arguments(store.binary(), manifest, start, end, parts.front().start,
                                       temp, broadcast);
    platform::RunOptions options;
    options.max_stdout_bytes = 64 * 1024;
    options.stderr_tail_bytes = 4 * kErrorLogCharacters;
    const platform::RunResult run = platform::run(argv, kExportLimit, options);
    if (run.timed_out) {
      throw ExportFailure("ffmpeg no terminó en " + std::to_string(kExportLimit.count()) + " s",
                          run.stderr_tail);
    }
    if (run.exit_code != 0) {
      throw ExportFailure("ffmpeg terminó con el estado " + std::to_string(run.exit_code),
                          run.stderr_tail);
    }
    fs::rename(temp, output);
    store.db([&](sqlite::Connection& db) {
      db.execute("UPDATE clips SET status='ready' WHERE id=?", cid);
    });
  } catch (...) {
    // Every failure ends the clip "failed", one that is no standard
    // exception too, so that the job always ends and gives its slot back.
    const Failure failure = current_failure();
    if (directory) {
      try {
        write_file(*directory / (cid + ".error.log"),
                   error_log_text(failure.kind + ": " + failure.message, failure.error_output));
      } catch (const std::exception&) {
        // The row below still tells the client; the log is a courtesy.
      }
      remove_quietly(temp);
    }
    try {
      mark_failed(cid);
    } catch (...) {
      // The row stays "exporting" until the next start repairs it.
      log_problem("clip " + cid, "no se pudo marcar fallida: " + current_failure().message);
    }
    if (!manifest.empty()) remove_quietly(manifest);
    return;
  }

  // The clip is ready whatever becomes of its event.
  try {
    store.event(sid, "clip.ready", cid);
  } catch (...) {
    log_problem("clip " + cid, "evento clip.ready no registrado: " + current_failure().message);
  }
  remove_quietly(manifest);
}

}  // namespace zivora::clips
