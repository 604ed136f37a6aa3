/*
 * Turns the text listing of a USB camera's modes into a bounded list of selectable profiles and
 * validates the camera name and preferences a request supplies. enumerate_profiles checks the
 * name, obtains the listing and passes it to parse_profiles, which reads each line independently
 * and skips those it cannot use. A profile's id is a hash of its JSON record, so equal modes get
 * equal ids and duplicates can be dropped. Refusals reach the caller as CameraError with a message
 * for the user.
 */
#include "shared/camera/camera_modes.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>

#include "common/sha256.h"
#include "platform/ascii_text.h"
#include "platform/usb_camera_modes.h"
#include "shared/camera/text_rules.h"

namespace zivora::camera {
namespace {

constexpr std::size_t kMaxProfiles = 256;
constexpr std::size_t kMaxListingBytes = 2 * 1024 * 1024;
constexpr auto kListingLimit = std::chrono::seconds(12);
// parse_profiles keeps this order, so it decides the order in which rates are offered: 30 comes
// first whenever the range includes it.
constexpr std::array<double, 9> kStandardRates{30, 60, 25, 15, 24, 50, 29.97, 59.94, 120};

bool digit(char c) { return c >= '0' && c <= '9'; }
bool word(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Splits at every line break a listing may hold: LF, CR, CRLF, VT, FF,
// 0x1C-0x1E, U+0085, U+2028 and U+2029.
std::vector<std::string_view> listing_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      width = 2;
    else if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E))
      width = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      width = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
              static_cast<unsigned char>(text[i + 2]) == 0xA9))
      width = 3;
    // Bytes that start no line break advance by one, so other UTF-8 characters pass through
    // untouched.
    if (width == 0) {
      ++i;
      continue;
    }
    // Views point into the caller's text, which must outlive them. Two breaks in a row give an
    // empty line, while a break at the very end adds none.
    lines.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

struct Kind {
  std::string kind;
  std::string value;
};

// First match of "(pixel_format|vcodec)=([a-zA-Z0-9_]+)".
std::optional<Kind> find_kind(std::string_view line) {
  // Goes position by position, so the leftmost match wins whichever name it has. A name followed
  // by no word character is passed over and the search continues.
  for (std::size_t i = 0; i < line.size(); ++i) {
    for (std::string_view name : {"pixel_format=", "vcodec="}) {
      if (line.substr(i, name.size()) != name) continue;
      std::size_t end = i + name.size();
      while (end < line.size() && word(line[end])) ++end;
      if (end == i + name.size()) continue;
      return Kind{std::string(name.substr(0, name.size() - 1)),
                  std::string(line.substr(i + name.size(), end - i - name.size()))};
    }
  }
  return std::nullopt;
}

struct SizeRate {
  std::string_view width, height, rate;
  std::size_t end = 0;
};

// "<label>s=(\d+)x(\d+) fps=([\d.]+)" starting exactly at `at`.
std::optional<SizeRate> size_rate_at(std::string_view line, std::size_t at,
                                     std::string_view label) {
  // i is a shared cursor: literal and run both advance it as they match, so the order of the calls
  // below is the grammar. In "min s=640x480 fps=5 max" it ends just after the 5.
  std::size_t i = at;
  auto literal = [&](std::string_view text) {
    if (line.substr(i, text.size()) != text) return false;
    i += text.size();
    return true;
  };
  auto run = [&](auto accept) {
    const std::size_t start = i;
    while (i < line.size() && accept(line[i])) ++i;
    return line.substr(start, i - start);
  };
  SizeRate found;
  if (!literal(label) || !literal("s=")) return std::nullopt;
  found.width = run(digit);
  if (found.width.empty() || !literal("x")) return std::nullopt;
  found.height = run(digit);
  if (found.height.empty() || !literal(" fps=")) return std::nullopt;
  found.rate = run([](char c) { return digit(c) || c == '.'; });
  if (found.rate.empty()) return std::nullopt;
  found.end = i;
  return found;
}

// The leftmost "min s=..." and, after it, the last "max s=..." of the line.
std::optional<std::pair<SizeRate, SizeRate>> find_sizes(std::string_view line) {
  for (std::size_t i = line.find("min s="); i != std::string_view::npos;
       i = line.find("min s=", i + 1)) {
    const auto minimum = size_rate_at(line, i, "min ");
    if (!minimum) continue;
    // Searching backwards finds the last usable "max s=", and the bound keeps it from overlapping
    // the minimum. The j == 0 case is separate because j - 1 would wrap round to npos and restart
    // from the end.
    for (std::size_t j = line.rfind("max s="); j != std::string_view::npos && j >= minimum->end;
         j = j == 0 ? std::string_view::npos : line.rfind("max s=", j - 1)) {
      if (const auto maximum = size_rate_at(line, j, "max ")) return std::pair{*minimum, *maximum};
    }
    // Once a minimum parses, a later one is not tried even if no maximum follows it.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> read_rate(std::string_view text) {
  if (std::count(text.begin(), text.end(), '.') > 1 || text == ".") return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole text has to be consumed, so a number with anything left over is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number; too large to hold counts as out of every bound.
std::uint64_t read_size(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The largest value fails usable_size, so an overflowing number is discarded there without
  // separate error handling.
  if (error != std::errc()) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

bool usable_size(std::uint64_t width, std::uint64_t height) {
  return width >= 64 && width <= 4096 && height >= 32 && height <= 2160;
}

bool whole_number(double rate) { return std::isfinite(rate) && std::floor(rate) == rate; }

}  // namespace

// Writes whole rates as integers, so 30.0 becomes 30 while 29.97 stays a fraction. The bound lies
// below 2^53, where doubles still hold whole numbers exactly and the cast cannot overflow. Profile
// ids hash this form, so changing it changes them.
json::Value rate_value(double rate) {
  if (whole_number(rate) && std::fabs(rate) < 9.0e15) return static_cast<std::int64_t>(rate);
  return rate;
}

// Leaves the id out because the id is computed from this record; to_json adds it afterwards.
json::Value CameraProfile::record() const {
  json::Value value = json::Value::object();
  value["resolution"] = resolution;
  value["fps"] = rate_value(fps);
  value["codec"] = codec;
  value["pixelFormat"] = pixel_format;
  return value;
}

json::Value CameraProfile::to_json() const {
  json::Value value = record();
  value["id"] = id;
  return value;
}

std::string camera_name(const json::Value& value) {
  const CameraError refused("Selecciona una cámara válida");
  if (!value.is_string()) throw refused;
  const auto points = code_points(value.get_ref<const std::string&>());
  if (!points) throw refused;
  const std::u32string trimmed = trim_unicode_space(*points);
  // The limit of 200 counts code points before trimming, and the control character test below also
  // covers the untrimmed text.
  if (trimmed.empty() || points->size() > 200) throw refused;
  for (char32_t c : *points)
    if (c < 32) throw refused;
  return to_utf8(trimmed);
}

// Defaults apply to missing keys, or to all of body when it is not an object. A key that is
// present with a wrong type, null included, is refused rather than replaced.
Preferences preferences(const json::Value& body) {
  json::Value resolution = "1920x1080";
  json::Value fps = 30;
  if (body.is_object()) {
    if (body.contains("resolution")) resolution = body.at("resolution");
    if (body.contains("fps")) fps = body.at("fps");
  }
  if (!resolution.is_string()) throw CameraError("Resolución de cámara inválida");
  const std::string& text = resolution.get_ref<const std::string&>();
  // Splitting at the first "x" is enough: in "1920x1080x2" the second part keeps an "x" and fails
  // the digit test.
  const auto cross = text.find('x');
  auto digits = [](std::string_view part) {
    return part.size() >= 2 && part.size() <= 4 &&
           std::all_of(part.begin(), part.end(), [](char c) { return digit(c); });
  };
  if (cross == std::string::npos || !digits(std::string_view(text).substr(0, cross)) ||
      !digits(std::string_view(text).substr(cross + 1)))
    throw CameraError("Resolución de cámara inválida");
  const auto width = read_size(std::string_view(text).substr(0, cross));
  const auto height = read_size(std::string_view(text).substr(cross + 1));
  const bool number = fps.is_number_integer() || fps.is_number_float();
  const double rate = number ? fps.get<double>() : 0;
  if (!usable_size(width, height) || !number || !std::isfinite(rate) || rate < 1 || rate > 240)
    throw CameraError("Resolución o frecuencia de cámara inválida");
  // Returns the rate as the JSON value it arrived as, so an integer is not turned into a fraction.
  return {text, fps};
}

std::string profile_id(const json::Value& record) {
  return sha256_hex(json::write(record, json::kFingerprint)).substr(0, 24);
}

// For "pixel_format=yuyv422 min s=640x480 fps=5 max s=640x480 fps=30" this yields one size and the
// rates 30, 25, 15, 24 and 29.97, five profiles in all.
std::vector<CameraProfile> parse_profiles(std::string_view text) {
  std::vector<CameraProfile> profiles;
  std::unordered_set<std::string> seen;
  for (std::string_view line : listing_lines(text)) {
    const auto kind = find_kind(line);
    const auto sizes = find_sizes(line);
    if (!kind || !sizes) continue;
    const bool pixel = kind->kind == "pixel_format";
    // A pixel format line describes uncompressed video, so its codec is fixed and the format name
    // keeps its case. For a vcodec line the codec name is lower-cased before comparison, and
    // pixel_format stays empty.
    const std::string codec = pixel ? "rawvideo" : ascii_lower(kind->value);
    if (codec != "rawvideo" && codec != "mjpeg" && codec != "h264" && codec != "hevc") continue;
    if (kind->value.size() > 32) continue;

    const auto& [minimum, maximum] = *sizes;
    const auto low = read_rate(minimum.rate);
    const auto high = read_rate(maximum.rate);
    if (!low || !high || !std::isfinite(*low) || !std::isfinite(*high) || *low <= 0 ||
        *low > *high || *high > 240)
      continue;

    std::vector<double> rates;
    for (double rate : kStandardRates)
      if (*low <= rate && rate <= *high) rates.push_back(rate);
    // The camera's own maximum is offered even when it is not a standard rate: a range of 5 to 20
    // gives 15 and 20, and a fixed rate of 10 gives just 10.
    if (std::find(rates.begin(), rates.end(), *high) == rates.end()) rates.push_back(*high);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> line_sizes{
        {read_size(minimum.width), read_size(minimum.height)}};
    const std::pair maximum_size{read_size(maximum.width), read_size(maximum.height)};
    // Only the two ends of a size range are offered, and a fixed size is listed once.
    if (maximum_size != line_sizes.front()) line_sizes.push_back(maximum_size);

    for (const auto& [width, height] : line_sizes) {
      if (!usable_size(width, height)) continue;
      for (double rate : rates) {
        CameraProfile profile;
        profile.resolution = std::to_string(width) + "x" + std::to_string(height);
        profile.fps = rate;
        profile.codec = codec;
        profile.pixel_format = pixel ? kind->value : "";
        profile.id = profile_id(profile.record());
        // Different lines can describe the same mode; the first occurrence keeps its place.
        if (!seen.insert(profile.id).second) continue;
        profiles.push_back(std::move(profile));
        // Later modes would only be cut off.
        if (profiles.size() == kMaxProfiles) return profiles;
      }
    }
  }
  return profiles;
}

std::vector<CameraProfile> enumerate_profiles(const std::string& binary,
                                              const json::Value& camera) {
  // Stays outside the try block so that a refused name keeps its own message instead of the one
  // about the driver and connection.
  const std::string name = camera_name(camera);
  platform::UsbModeListing listing;
  try {
    listing = platform::list_usb_camera_modes(binary, name, kListingLimit, kMaxListingBytes);
  } catch (const std::exception&) {
    throw CameraError("No se pudo consultar la cámara. Revisa el controlador y la conexión.");
  }
  // Checked before parsing, so a listing cut short by the time limit is not offered as the
  // camera's full set of modes.
  if (listing.timed_out)
    throw CameraError(
        "La cámara no respondió al consultar sus formatos. Cierra otras aplicaciones y vuelve a "
        "intentar.");
  auto profiles = parse_profiles(listing.text);
  if (profiles.empty())
    throw CameraError(
        "No se encontraron formatos de video compatibles. Revisa el controlador, los permisos de "
        "cámara del sistema y que otra aplicación no la esté usando.");
  return profiles;
}

}  // namespace zivora::camera
