// The tables' video for the Center's pages: frames, replay clips and the
// live HLS files, relayed from the table over the Center's own table
// connection as they arrive, with the requester's permission asked again
// around every block.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/api_error.h"
#include "common/http_responses.h"
#include "common/paced_relay.h"
#include "contract/center_link/center_error.h"
#include "contract/center_link/table_body.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_front.h"

namespace zivora::center {
namespace {

using json::Value;

constexpr const char* kNoSignal = "Sin señal o acceso retirado en la mesa";
constexpr const char* kNotOnOutput = "Mesa fuera de la salida seleccionada";
constexpr const char* kNoPermission = "Salida sin permiso vigente";

// 36 lowercase hexadecimal digits and dashes, as table and clip ids are.
bool id_text(std::string_view text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A live segment's name: "part-", 10 to 14 digits, ".ts".
bool segment_name(std::string_view name) {
  if (!name.starts_with("part-") || !name.ends_with(".ts")) return false;
  const std::string_view number = name.substr(5, name.size() - 8);
  return number.size() >= 10 && number.size() <= 14 && digits(number);
}

struct MediaPath {
  std::string sid;
  std::string file;
};

// "/media/<table id>/" and then a frame, a clip by its id, or a live file;
// nothing for any other path. Asked on every media request, so no regular
// expression.
std::optional<MediaPath> media_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/media/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  if (path.size() < 37 || !id_text(path.substr(0, 36)) || path[36] != '/') return std::nullopt;
  const std::string_view file = path.substr(37);
  const bool clip = file.size() == 41 && file.ends_with(".webm") && id_text(file.substr(0, 36));
  const bool live =
      file == "live/live.m3u8" || (file.starts_with("live/") && segment_name(file.substr(5)));
  if (file != "frame.jpg" && !clip && !live) return std::nullopt;
  return MediaPath{std::string(path.substr(0, 36)), std::string(file)};
}

std::string table_path(const std::string& file) {
  if (file.starts_with("live/") || file == "frame.jpg") return file;
  return "clip/" + file;
}

}  // namespace

bool Handler::media_authorized(const std::string& sid) {
  return authorized() && center_.on_output(sid);
}

void Handler::media(const std::string& path) {
  const std::optional<MediaPath> asked = media_path(path);
  if (!asked) throw center_link::CenterError(404, "Video no disponible");
  const std::string& sid = asked->sid;
  const std::string& file = asked->file;
  if (!media_authorized(sid)) throw center_link::CenterError(403, kNoPermission);
  if (!center_.selected(sid)) throw center_link::CenterError(403, kNotOnOutput);
  const Value row = center_.source(sid);
  const std::string token = center_.table_token(row);

  if (file.ends_with(".webm")) {
    if (const std::optional<std::filesystem::path> clip =
            center_.buffer.file(sid, file.substr(0, file.size() - 5))) {
      const Value state =
          center_.upstream(row.at("address").get<std::string>(), "state", std::nullopt, token, 2);
      const Value recording =
          state.is_object() ? state.value("recording", Value::object()) : Value::object();
      if (!recording.is_object() || recording.value("active", Value()) != true)
        throw center_link::CenterError(403, "La repetición ya no está autorizada en la mesa");
      try {
        http::file(request_, response_, *clip, "video/webm", "GET", {}, [this, &sid, &row] {
          // A replay cut from the Center's copy lasts only while
          // the table's channel for the Center does.
          return media_authorized(sid) && center_.lease_valid(row);
        });
      } catch (const ApiError& refusal) {
        throw center_link::CenterError(refusal.status(), refusal.message());
      }
      return;
    }
  }

  http::Headers headers{{"Authorization", "Bearer " + token}, {"X-Zivora-Center", "1"}};
  if (const std::string range = request_.header("Range"); !range.empty())
    headers.add("Range", range);
  headers = center_.bridged(row, table_path(file), std::nullopt, headers);
  const std::unique_ptr<center_link::TableConnection> connection =
      center_.connection(row, center_link::kTableTimeout);
  const center_link::TableHead head =
      connection->open("GET", "/api/v1/obs-local/" + table_path(file), headers);
  if (head.status != 200 && head.status != 206) {
    connection->close();
    // Only an error status is passed on: anything else from the table would
    // be no error answer at all.
    throw center_link::CenterError(head.status >= 400 && head.status <= 599 ? head.status : 502,
                                   kNoSignal);
  }

  http::Headers answer;
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges"}) {
    const std::optional<std::string> value = head.headers.get(name);
    if (value && !value->empty()) answer.add(name, *value);
  }
  answer.add("Cache-Control", "no-store");
  answer.add("Referrer-Policy", "no-referrer");
  // The first block is read before the status line goes out: a live
  // segment mostly fits in one, and then the whole answer is one write.
  if (!media_authorized(sid)) throw center_link::CenterError(403, kNoPermission);
  std::string block = connection->read(kMediaBlock);
  if (!media_authorized(sid)) throw center_link::CenterError(403, kNoPermission);
  if (head.headers.get("Content-Length") == std::to_string(block.size())) {
    // The table has said all; its connection is closed once the client has
    // the answer, so the client does not wait for the close.
    const bool sent = response_.send(head.status, answer, block);
    connection->close();
    if (!sent) throw ClientGone();
    return;
  }
  if (!response_.start(head.status, answer)) throw ClientGone();
  // Past the status line a stop only shortens the body: a withdrawn
  // permission, the table's end or a failure all close the connection.
  center_link::TableBody body(*connection);
  http::relay_at_readers_pace(response_, body, std::move(block),
                              [this, &sid] { return media_authorized(sid); });
  connection->close();
}

Value Handler::ready(const Value& body) {
  const Value id = body.contains("id") ? body["id"] : Value();
  if (!id.is_string() || !center_.selected(id.get<std::string>()))
    throw center_link::CenterError(403, kNotOnOutput);
  const Value row = center_.source(id.get<std::string>());
  const std::string token = center_.table_token(row);
  const Value state =
      center_.upstream(row.at("address").get<std::string>(), "state", std::nullopt, token, 2);
  if (state.is_object() && state.contains("bufferAllowed") && state["bufferAllowed"] == false)
    throw center_link::CenterError(403, "La repetición ya no está autorizada");
  const Value clip = body.contains("clipId") ? body["clipId"] : Value();
  return Value{{"ready", clip.is_string() &&
                             center_.buffer.ready(id.get<std::string>(), clip.get<std::string>())}};
}

}  // namespace zivora::center
