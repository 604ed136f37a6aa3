#pragma once
// capture.log: the camera process's error output, appended run after run.
// An IP camera's address carries its user and password, and ffmpeg repeats
// the address in its messages, so every line is written with the
// credentials of RTSP addresses replaced by "***".
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zivora::capture {

// The text with the user part of every "rtsp://" and "rtsps://" address (any
// letter case) replaced: "rtsp://user:secret@host/x" → "rtsp://***@host/x".
std::string redact_credentials(std::string_view text);

class CaptureLog {
 public:
  // Opens the file for appending, creating it when missing; OsError when it
  // cannot be opened.
  explicit CaptureLog(const std::filesystem::path& file);

  // Takes bytes of the error output; complete lines are written at once.
  void append(std::string_view bytes);
  // Writes what is left of an unfinished last line.
  void finish();
  // A line of the table server's own.
  void note(std::string_view line);

 private:
  void write_line(std::string_view line);

  std::ofstream out_;
  std::string pending_;  // the unfinished line
};

}  // namespace zivora::capture
