#pragma once
// One "file" line of an ffmpeg concat list: the path between single quotes,
// each quote inside it closed, escaped and opened again, so that no file
// name can end the entry early.
#include <string>
#include <string_view>

namespace zivora {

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

}  // namespace zivora
