// The CSV index of a recording run, as `segments` reads it: written by
// ffmpeg, but it may be cut by a power cut or edited by hand. Input: byte 0
// chooses the run's offset, the rest is the index's bytes.
//
// Besides the sanitizers' findings, a run fails when the reader throws at
// all, gives a part a time that is not a finite number, a range that does
// not run forward from 0 or a file name that is not a name in the folder,
// or disagrees with a plain reading of lines without quotes: such a line of
// three fields naming a present file is a part when both times are decimal
// numbers (white space around them, one sign, a fraction) forming a forward
// range from 0, and is damage, left out, when one is not a number; a line
// of three fields naming a part (".mp4") in a folder other than the
// session's is damage too.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "platform/errors.h"
#include "shared/media/recorded_parts.h"

namespace {

using zivora::fuzz::fail;

// Any name a folder can hold.
bool present(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether `text` is a time as a recorder or a person writes it: optional
// white space, one optional sign, digits with an optional fraction (at
// least one digit), optional exponent.
bool decimal(std::string_view text) {
  text = trimmed(text);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find_first_of(separators);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The final name component of a path as the reader takes it: after the
// last "/" or "\", without a drive prefix.
std::string_view final_component(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    path.remove_prefix(2);
  return path;
}

// The session folder's name, as a path of an index line may hold it.
constexpr std::string_view kFolder = "0123456789abcdef0123456789abcdef";

// Whether a line's path names a part of another folder than the session's.
bool foreign_part(std::string_view path) {
  const std::string_view name = final_component(path);
  if (name.size() <= 4 || !name.ends_with(".mp4")) return false;
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = final_component(path.substr(0, slash));
  return folder != "." && folder != kFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr double kOffsets[] = {0.0, 125.5, -7.25, 1e308, -1e308, 4.9e-324, 86400.0, 2.0};
  const double offset = kOffsets[data[0] % 8];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The file reader refuses what is not UTF-8 before the index is read.
  if (!zivora::valid_utf8(text)) return 0;

  // The plain reading, for indexes without quotes: which lines are parts,
  // and whether one of them has a time that is no number.
  const bool plain = text.find('"') == std::string_view::npos;
  std::size_t plain_parts = 0;
  bool plain_damaged = false;
  bool plain_exotic = false;  // times the plain reading does not judge
  if (plain) {
    for (const std::string_view line : split(text, "\r\n")) {
      const auto fields = split(line, ",");
      if (line.empty() || fields.size() != 3) continue;
      if (foreign_part(fields[0])) {
        plain_damaged = true;
        continue;
      }
      if (!present(final_component(fields[0]))) continue;
      double times[2] = {0, 0};
      bool numbers = true;
      for (int i = 0; i < 2; ++i) {
        const std::string_view time = fields[1 + i];
        if (!decimal(time)) {
          numbers = false;
        } else {
          // Under- and overflowing times the reader may take as damage.
          errno = 0;
          times[i] = std::strtod(std::string(trimmed(time)).c_str(), nullptr) + offset;
          if (errno == ERANGE || !std::isfinite(times[i])) plain_exotic = true;
        }
      }
      plain_damaged = plain_damaged || !numbers;
      // A part lies on the session timeline, forward from 0.
      if (numbers && times[0] >= 0 && times[0] < times[1]) ++plain_parts;
    }
  }

  std::vector<zivora::media::RecordedPart> parts;
  zivora::media::RecordingDamage damage;
  try {
    parts = zivora::media::index_parts(text, offset, kFolder, present, damage);
  } catch (...) {
    fail("throws rather than leaving a damaged line out");
  }
  if (plain && !plain_exotic && damage.empty() == plain_damaged)
    fail(plain_damaged ? "names no damage of a damaged line" : "names damage of a plain index");
  for (const auto& part : parts) {
    if (!std::isfinite(part.start) || !std::isfinite(part.end))
      fail("a part time that is not a finite number");
    if (!present(part.file) || part.file.find_first_of("/\\") != std::string::npos)
      fail("a part that is no file of the folder");
    if (part.start < 0 || !(part.start < part.end)) fail("a part that runs backwards");
  }
  if (plain && !plain_exotic && parts.size() != plain_parts) fail("parts differ from the lines");
  return 0;
}
