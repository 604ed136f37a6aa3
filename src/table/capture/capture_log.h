#pragma once
// capture.log: the camera process's error output, appended run after run.
// An IP camera's address carries its user and password, and ffmpeg repeats
// the address in its messages, so lines are written only whole and only
// with the credentials of the camera's address removed.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/credential_redaction.h"

namespace zivora::capture {

class CaptureLog {
 public:
  // Opens the file for appending, creating it when missing; OsError when it
  // cannot be opened. `redact` knows the camera's address.
  CaptureLog(const std::filesystem::path& file, CredentialRedactor redact);

  // Takes bytes of the error output; complete lines are written at once.
  void append(std::string_view bytes);
  // Writes what is left of an unfinished last line.
  void finish();
  // A line of the table server's own.
  void note(std::string_view line);

 private:
  void end_line(std::string_view ending);
  void write(std::string_view text);

  std::ofstream out_;
  const CredentialRedactor redact_;
  std::string pending_;       // the unfinished line
  std::size_t left_out_ = 0;  // bytes of an overlong unfinished line dropped so far
};

}  // namespace zivora::capture
