// The review routes of a table screen: its session, the timeline of the
// recorded parts, review windows and their media.
#include <algorithm>
#include <charconv>
#include <limits>

#include "common/api_error.h"
#include "common/file_bytes.h"
#include "common/form_query.h"
#include "common/http_responses.h"
#include "platform/errors.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/replay_core/responder.h"
#include "services/replay/scoreboard/scoreboard.h"
#include "services/replay/table_screens_replay/review_dvr.h"
#include "services/replay/table_screens_replay/table_review.h"
#include "shared/media/media_presence.h"

namespace zivora::table_screens_replay {
namespace fs = std::filesystem;
namespace {

constexpr const char* kMediaPrefix = "/table-review-media/";

// Narrows the view and copies nothing, so the result lives only as long as the caller's text. Text
// of blanks alone ends as an empty view, which both number readers below refuse.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

long long integer_of(std::string_view text) {
  text = trimmed(text);
  // from_chars takes a leading minus but no plus, so one plus is dropped by hand: " +12 " reads as
  // 12, while "++12" is still refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text. "12x" stops at the x, so `end` falls short of the text's
  // end, and a value too large for the type comes back as an error; both are refused like empty
  // text.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw InvalidValue("Solicitud inválida");
  return value;
}

// Unlike integer_of, this lets "inf" and "nan" through, since from_chars reads them as doubles.
// TableReview::window refuses them later, so another caller needs its own finiteness check.
double number_of(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw InvalidValue("Solicitud inválida");
  return value;
}

}  // namespace

// The table comes from the scoreboard's actor for this request, not from the query, and each
// branch passes it on to the session lookups. Media paths are matched by prefix and the others
// exactly; whatever matches none ends in the 404 at the bottom.
void TableReview::handle(replay::Responder& handler, const std::string& path) {
  const std::string table = board.actor(handler, true).table;
  const std::string& query = handler.request.query();
  const auto parameter = [&](std::string_view name) { return form_value(query, name); };

  if (path == "/api/table-review/sessions") {
    const auto summary = session(table);
    if (!summary) {
      handler.send(200, json::Value::array());
      return;
    }
    json::Value answer = *summary;
    const std::string sid = answer.at("id").get<std::string>();
    // Stays 0 when the media is absent or unreadable or no part is listed yet; the answer is still
    // a 200 with the session in it. Otherwise it is the end of the last part.
    double seconds = 0;
    try {
      // The session stays listed, with why its video cannot be seen.
      if (replay.session_media_present(sid)) {
        const std::shared_ptr<const media::KeptParts> reading = recorded(sid);
        media::report_damage(answer, reading->damage());
        if (!reading->parts().empty()) seconds = reading->parts().back().end;
      } else {
        media::report_unreadable(answer, media::kDriveMissing);
      }
    } catch (const media::UnreadableRecording& problem) {
      media::report_unreadable(answer, problem.message());
    }
    answer["recordedSeconds"] = seconds;
    handler.send(200, json::Value::array({answer}));
    return;
  }
  if (path.starts_with(kMediaPrefix)) {
    answer_media(handler, table, path);
    return;
  }
  const std::string sid = parameter("sessionId").value_or("");
  const auto format = parameter("format");
  if (path == "/api/table-review/timeline") {
    auto summary = session(table, sid);
    const std::shared_ptr<const media::KeptParts> reading = recorded(sid);
    const std::vector<RecordedPart>& parts = reading->parts();
    if (summary) media::report_damage(*summary, reading->damage());
    // A missing format also warms the DVR. Only "original" skips it, because those windows are MP4
    // files copied from the recorded parts and use no review part.
    if (format != "original") dvr->warm(sid, parts);
    const auto after_text = parameter("after");
    const long long count = static_cast<long long>(parts.size());
    const long long after = after_text ? integer_of(*after_text) : 0;
    // `after` is how many parts the client already holds. With 10 parts, after=7 lists parts 7 to
    // 9 and after=10 lists none; after=12 or after=-1 cannot fit this recording, so the whole list
    // goes out with reset set, telling the client to start over.
    const bool reset = after < 0 || after > count;
    json::Value listed = json::Value::array();
    for (long long i = reset ? 0 : after; i < count; ++i) listed.push_back(parts[i]);
    handler.send(200, json::Value{{"session", summary ? *summary : json::Value(nullptr)},
                                  {"segments", std::move(listed)},
                                  {"reset", reset},
                                  {"count", count}});
    return;
  }
  if (path == "/api/table-review/window") {
    const auto at_text = parameter("at");
    const std::optional<double> at =
        at_text ? std::optional<double>(number_of(*at_text)) : std::nullopt;
    // The two flags cannot both be set: "hls" gives a playlist window, "original" an MP4 with the
    // video copied, and any other or missing format a re-encoded MP4.
    handler.send(200, window(table, sid, at, format == "hls", format == "original"));
    return;
  }
  throw error(404, "Ruta de revisión no disponible");
}

// Finds the recorded part behind a DVR key by computing the key of each part in the session's held
// HLS windows. It returns a copy, so the caller can convert the part after the lock is released,
// even if the window is dropped meanwhile.
std::optional<RecordedPart> TableReview::window_part(const std::string& sid,
                                                     const std::string& key) {
  platform::LockGuard guard(lock);
  for (const ReviewWindow& entry : windows) {
    if (!entry.native || entry.session_id != sid) continue;
    for (const RecordedPart& part : entry.parts)
      if (ReviewDVR::key(sid, part) == key) return part;
  }
  return std::nullopt;
}

void TableReview::answer_media(replay::Responder& handler, const std::string& table,
                               const std::string& path) {
  const std::vector<std::string> pieces = path_segments(path);
  const auto has_ending = [&](std::string_view ending) {
    return pieces.size() == 3 && pieces[2].ends_with(ending);
  };
  if (!has_ending(".mp4") && !has_ending(".m3u8") && !has_ending(".ts"))
    throw error(404, "Repetición no disponible");
  const std::string& sid = pieces[1];
  const std::string& name = pieces[2];
  // These two calls come before the branches on the ending, so playlists, parts and MP4 files all
  // pass them.
  session(table, sid);
  require_media(sid);

  if (has_ending(".ts")) {
    const std::string key = name.substr(0, name.size() - 3);
    const auto part = window_part(sid, key);
    // A part listed in a held window may not be converted yet, so it is prepared here and the
    // player waits for it. When its window has been dropped, resolve still hands out a part this
    // session prepared earlier, so playback under way can go on.
    const fs::path file = part ? dvr->prepare(sid, *part) : dvr->resolve(sid, key);
    handler.send(200, read_file_bytes(file), "video/mp2t");
    return;
  }
  if (has_ending(".m3u8")) {
    const std::string id = name.substr(0, name.size() - 5);
    // Filled under the lock and used after it, so the playlist is built from a copy while other
    // requests change the windows table.
    ReviewWindow found;
    {
      platform::LockGuard guard(lock);
      const auto entry = std::find_if(windows.begin(), windows.end(),
                                      [&](const ReviewWindow& held) { return held.id == id; });
      if (entry == windows.end() || !entry->native || entry->session_id != sid)
        throw error(404, "Repetición vencida; selecciona el momento otra vez");
      // Fetching the playlist counts as use; otherwise a window being watched could become the
      // oldest and be the one that window() drops.
      entry->used = replay.clock();
      found = *entry;
    }
    handler.send(200, dvr->playlist(found), "application/vnd.apple.mpegurl");
    return;
  }
  const std::string id = name.substr(0, name.size() - 4);
  {
    platform::LockGuard guard(lock);
    const auto entry = std::find_if(windows.begin(), windows.end(),
                                    [&](const ReviewWindow& held) { return held.id == id; });
    if (entry == windows.end() || entry->session_id != sid)
      throw error(404, "Vuelve a elegir el momento de la repetición");
    // The use time decides which windows trim_and_prune retains, and a retained window's file is
    // not deleted.
    entry->used = replay.clock();
  }
  // http::file gets the response itself instead of going through handler.send, so the headers are
  // gathered first and handed to it.
  http::Headers cross_origin;
  handler.end_headers(cross_origin);
  try {
    http::file(handler.request, handler.response, cache / (id + ".mp4"), "video/mp4", "GET", {}, {},
               cross_origin);
  } catch (const ApiError& refused) {
    // Keeps the status and message but raises the refusal through error(), like the other refusals
    // of these routes.
    throw error(refused.status(), refused.message());
  }
}

}  // namespace zivora::table_screens_replay
