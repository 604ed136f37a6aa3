#pragma once
// ffmpeg's concat lists: one "file" line of a list, and the one-entry list
// through which ffmpeg opens an address that carries a secret.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"

namespace zivora {

// The path between single quotes, each quote inside it closed, escaped and
// opened again, so that no file name can end the entry early.
inline std::string concat_file_line(std::string_view path) {
  std::string line = "file '";
  for (const char c : path) {
    if (c == '\'')
      line += "'\\''";
    else
      line += c;
  }
  return line + "'";
}

// An input of ffmpeg whose address holds a secret (a camera's password, the
// key of a stream): every account of the computer can read a command line,
// so the command names only the private input (platform::SpawnOptions),
// where ffmpeg reads a concat list of that one address and the options it
// is opened with. ffmpeg gives the stream as it came, with its timestamps
// counted from 0.
struct PrivateFfmpegInput {
  std::vector<std::string> arguments;  // in place of the input options, "-i" and the address
  std::string list;                    // the private input
};

// An ffmpeg command line, program first, and its private input.
struct FfmpegCommand {
  std::vector<std::string> argv;
  std::string private_input;
};

// `protocols`: what ffmpeg may open for the address (ffmpeg's
// -protocol_whitelist, without the private input's own "file").
// `options`: the address's input options, without their "-". An address
// with a control character, which would end the list's line, is an
// InvalidValue.
inline PrivateFfmpegInput private_ffmpeg_input(
    std::string_view address, std::string_view protocols,
    const std::vector<std::pair<std::string, std::string>>& options = {}) {
  for (const char c : address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw InvalidValue("Dirección de video no válida");
  }
  PrivateFfmpegInput input;
  // Named as a file, not "pipe:3": ffmpeg takes an input named "pipe:" for
  // its standard input and stops reading commands there, the recorder's
  // stop command among them.
  input.arguments = {"-f",
                     "concat",
                     "-safe",
                     "0",
                     "-protocol_whitelist",
                     "file," + std::string(protocols),
                     "-i",
                     "/proc/self/fd/" + std::to_string(platform::kPrivateInputFd)};
  input.list = "ffconcat version 1.0\n" + concat_file_line(address) + "\n";
  for (const auto& [name, value] : options) input.list += "option " + name + " " + value + "\n";
  return input;
}

}  // namespace zivora
