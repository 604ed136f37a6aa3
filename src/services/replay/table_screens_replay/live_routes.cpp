// The delayed live view as the screens play it: the status of the delayed
// stream, a playlist that leaves out the newest parts, and the parts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/form_query.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/replay_core/replay_error.h"
#include "services/replay/replay_core/responder.h"
#include "services/replay/scoreboard/scoreboard.h"
#include "services/replay/table_screens_replay/table_live.h"

namespace zivora::table_screens_replay {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPrefix = "/device-live/";
constexpr double kReadyMargin = 3;
constexpr std::size_t kFewestParts = 3;
constexpr std::size_t kMostParts = 5;
// Absorbs the rounding of added durations, so that a sum of 5.9999999 counts as 6.
constexpr double kTolerance = 0.000001;
constexpr std::chrono::seconds kReadyWait{8};
constexpr std::chrono::milliseconds kReadyPoll{100};

// The whole name must match, so one with a path separator does not pass. handle() relies on this
// when it joins the name to the feed's folder.
bool part_name(std::string_view name) {
  static const std::regex pattern(R"(part-\d+\.ts)");
  return std::regex_match(name.begin(), name.end(), pattern);
}

std::optional<double> duration_of(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // std::from_chars does not take a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number has to fill the whole text: "2.5" is read, while "2.5x" and an empty text give no
  // value.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Takes one or two plain digits, so std::stoi cannot overflow: "07" gives 7, while "+5", "100" and
// an empty value are refused.
int TableLive::delay_value(const std::string& value) {
  const bool digits =
      (value.size() == 1 || value.size() == 2) &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int delay = digits ? std::stoi(value) : -1;
  if (delay < 0 || delay > 60)
    throw replay::ReplayError(422, "El desfase debe ser de 0 a 60 segundos");
  return delay;
}

std::vector<LivePart> TableLive::read_playlist(const LiveFeed& feed) {
  const fs::path file = feed.directory / "live.m3u8";
  try {
    // A playlist last written before this feed started belongs to an earlier run, and its parts do
    // not count.
    if (unix_seconds(fs::last_write_time(file)) < feed.started) return {};
    const std::string text = read_file_bytes(file);
    std::vector<LivePart> parts;
    bool pending = false;
    double duration = 0;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find_first_of("\r\n", at);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + at, end - at);
      // Steps over "\r\n" as a single line end. At the end of the text, compare() accepts a
      // position equal to the size, and the step past it ends the loop.
      at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
      if (line.starts_with("#EXTINF:")) {
        // Drops the 8 characters of the tag and all from the comma on, so "#EXTINF:2.000,title"
        // leaves "2.000".
        std::string_view value = line.substr(8);
        value = value.substr(0, value.find(','));
        const auto read = duration_of(value);
        if (!read) return {};
        pending = true;
        duration = *read;
      } else if (part_name(line)) {
        // A part counts only if a duration came before it, and each duration serves one part.
        // Other lines between the two are passed over.
        if (pending) parts.push_back({std::string(line), duration});
        pending = false;
      }
    }
    return parts;
  } catch (const std::exception&) {
    // A missing, half-replaced or unreadable playlist counts as no parts yet.
    return {};
  }
}

// Drops whole parts from the newest end until at least the delay is gone, then keeps up to
// kMostParts of the rest. Ten parts of 2 seconds and a delay of 5 lose three parts, or 6 seconds,
// and leave parts 2 to 6 counted from 0. A recording no longer than the delay gives an empty list.
std::vector<LivePart> TableLive::delayed_parts(const std::vector<LivePart>& parts, int delay) {
  double removed = 0;
  std::size_t end = parts.size();
  while (end > 0 && removed + kTolerance < delay) {
    --end;
    removed += parts[end].duration;
  }
  const std::size_t begin = end > kMostParts ? end - kMostParts : 0;
  return {parts.begin() + std::ptrdiff_t(begin), parts.begin() + std::ptrdiff_t(end)};
}

json::Value TableLive::status(LiveFeed& feed, int delay) const {
  const std::vector<LivePart> parts = read_playlist(feed);
  double total = 0;
  for (const LivePart& part : parts) total += part.duration;
  // Both the margin and the part count must hold. With 2 second parts and a delay of 10, seven
  // parts pass the 13 seconds but leave only two to play, so readiness comes with the eighth.
  const bool ready =
      total >= delay + kReadyMargin && delayed_parts(parts, delay).size() >= kFewestParts;
  // Measures the missing seconds alone, not the number of parts, so the wait can be 0 while ready
  // is still false.
  const double missing = std::ceil(delay + kReadyMargin - total);
  return {{"ready", ready},
          {"delaySeconds", delay},
          {"bufferedSeconds", std::nearbyint(total * 10) / 10},
          {"waitSeconds", missing < 0 ? 0 : static_cast<long long>(missing)},
          {"sessionId", feed.session_id ? json::Value(*feed.session_id) : json::Value(nullptr)}};
}

std::string TableLive::playlist(LiveFeed& feed, int delay) const {
  const std::vector<LivePart> chosen = delayed_parts(read_playlist(feed), delay);
  if (chosen.empty() || !status(feed, delay)["ready"].get<bool>())
    throw replay::ReplayError(409, "Acumulando video para el desfase elegido");
  // The media sequence comes from the first part's own number, without its leading zeros:
  // "part-00042.ts" gives 42. Players match parts between reloads by this number, so it has to
  // move on as the window slides.
  static const std::regex number(R"((\d+)\.ts$)");
  std::smatch found;
  std::regex_search(chosen.front().name, found, number);
  const std::string digits = found[1].str();
  const std::size_t first = digits.find_first_not_of('0');
  const std::string sequence = first == std::string::npos ? "0" : digits.substr(first);
  double longest = 0;
  for (const LivePart& part : chosen) longest = std::max(longest, part.duration);
  // The target duration is a whole number no smaller than any listed part, so a longest part of
  // 2.002 seconds gives 3.
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" +
                     std::to_string(std::max(1LL, static_cast<long long>(std::ceil(longest)))) +
                     "\n#EXT-X-MEDIA-SEQUENCE:" + sequence + "\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  char duration[64];
  for (const LivePart& part : chosen) {
    std::snprintf(duration, sizeof duration, "%.6f", part.duration);
    text += std::string("#EXTINF:") + duration + ",\n" + part.name + "\n";
  }
  return text;
}

// The path must begin with kPrefix, whose length is cut off without a test. The table comes from
// the actor behind the request, not from the path, and the name and delay are checked before
// ensure() is asked for a feed.
void TableLive::handle(replay::Responder& handler, const std::string& path) {
  const std::string table = board.actor(handler, true).table;
  const std::string name = path.substr(std::string_view(kPrefix).size());
  if (name != "live.m3u8" && name != "status" && !part_name(name))
    throw replay::ReplayError(404, "Video no disponible");
  const int delay = delay_value(form_value(handler.request.query(), "delay").value_or("0"));
  const std::shared_ptr<LiveFeed> feed = ensure(table);

  if (name == "status") {
    handler.send(200, status(*feed, delay));
    return;
  }
  if (name == "live.m3u8") {
    // Holds the request for up to 8 seconds instead of refusing at once, as the parts may still be
    // building up. The steady clock keeps the limit independent of changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (status(*feed, delay)["ready"].get<bool>()) {
        handler.send(200, playlist(*feed, delay), "application/vnd.apple.mpegurl");
        return;
      }
      // Tested after readiness, so a stopped feed that has enough parts is still served, and one
      // that has too few ends the wait at once.
      if (!feed->running()) throw replay::ReplayError(503, "Reconectando video en vivo");
      std::this_thread::sleep_for(kReadyPoll);
    }
    throw replay::ReplayError(503, "La cámara todavía está preparando el video");
  }
  const fs::path part = feed->directory / name;
  // With an error code, a part that no longer exists reads as "not found" instead of throwing, and
  // ends in the same 404.
  std::error_code missing;
  // Only the encoder's own files: a link placed in the folder is no part.
  if (fs::symlink_status(part, missing).type() != fs::file_type::regular)
    throw replay::ReplayError(404, "Fragmento de vivo vencido");
  handler.send(200, read_file_bytes(part), "video/mp2t");
}

}  // namespace zivora::table_screens_replay
