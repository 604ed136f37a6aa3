// A venue Center's calls on a real table server of this build (the test
// camera, the replay service it starts): the automatic-recording permission,
// the lease and its Center-owned recording, the hand-over to a start at the
// table, the live HLS copy and the WebM chunks of the last minute, and how
// each ends once the Center stops calling.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "e2e/table_process.h"
#include "support/session_folder.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::Reply;
using zivora::testing::TableProcess;
using namespace std::chrono_literals;

std::vector<std::string> files_in(const fs::path& folder, const std::string& ending) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(ending)) names.push_back(name);
  }
  return names;
}

class CenterLeaseE2E : public ::testing::Test {
 protected:
  // A Center's call: the grant as bearer, and on a POST the marker and {}.
  Reply center(const std::string& method, const std::string& route, bool marker = true) {
    zivora::http::Headers headers{{"Authorization", "Bearer " + grant_token_}};
    if (method == "POST" && marker) headers.add("X-Zivora-Center", "1");
    return table_.table(method, "/api/v1/obs-local/" + route, headers,
                        method == "POST" ? "{}" : "");
  }
  Reply permit(const Value& allowed, const std::string& id = {}) {
    return table_.admin("POST", "/api/v1/desktop/obs-recording",
                        {{"id", id.empty() ? grant_id_ : id}, {"allowed", allowed}});
  }

  void issue_grant() {
    const Reply issued = table_.admin("POST", "/api/v1/broadcast-grants", Value::object());
    ASSERT_EQ(issued.status, 200) << issued.body;
    grant_id_ = issued.json().at("id").get<std::string>();
    grant_token_ = issued.json().at("token").get<std::string>();
  }

  zivora::sqlite::Connection database() const { return table_.database(); }
  std::optional<std::string> owned() const {
    const auto row = database().query_one("SELECT session_id FROM center_owned");
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
  }
  std::string status_of(const std::string& sid) const {
    return database().query_one("SELECT status FROM sessions WHERE id=?", sid)->get<std::string>(0);
  }
  std::vector<std::string> closed_reasons(const std::string& sid) const {
    std::vector<std::string> reasons;
    for (const auto& row : database().query(
             "SELECT detail FROM events WHERE session_id=? AND kind='session.closed'", sid)) {
      reasons.push_back(row.get<std::string>(0));
    }
    return reasons;
  }

  TableProcess table_;
  std::string grant_id_;
  std::string grant_token_;
};

TEST_F(CenterLeaseE2E, PermissionLeaseLiveVideoAndChunksEndWhenTheCenterStopsCalling) {
  issue_grant();
  EXPECT_EQ(center("POST", "prepare", false).status, 403);
  EXPECT_EQ(center("POST", "prepare", false).json(), (Value{{"error", "Origen no permitido"}}));

  // Without the permission the Center only reads the table.
  Reply prepared = center("POST", "prepare");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const Value idle = prepared.json();
  std::vector<std::string> members;
  for (const auto& [key, value] : idle.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"status", "active", "ready", "allowed", "ownedByCenter",
                                      "error", "videoReady", "bufferVersion"}));
  EXPECT_EQ(idle["status"], "idle");
  for (const char* flag : {"active", "ready", "allowed", "ownedByCenter"}) {
    EXPECT_EQ(idle[flag], false) << flag;
  }
  EXPECT_TRUE(idle["error"].is_null());
  EXPECT_EQ(idle["bufferVersion"], 1);
  EXPECT_FALSE(database().query_one("SELECT 1 FROM center_leases"));
  EXPECT_FALSE(database().query_one("SELECT 1 FROM sessions"));
  EXPECT_EQ(center("GET", "live/live.m3u8").json(),
            (Value{{"error", "No hay grabación autorizada para esta señal."}}));
  const Reply empty = center("GET", "buffer");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"version": 1, "sessionId": null, "segments": [], "readySeconds": 0})");

  // The local panel's permission.
  EXPECT_EQ(permit(1).status, 422);
  EXPECT_EQ(permit(1).json().at("error"), "Elige permitir o desactivar la grabación automática");
  EXPECT_EQ(permit(true, "no-existe").json(), (Value{{"error", "Acceso no encontrado"}}));
  const Reply allowed = permit(true);
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.json(), (Value{{"allowed", true}}));
  const Value grants = table_.admin("GET", "/api/v1/desktop/obs-grants").json();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].at("centerRecording"), true);

  // The lease starts a Center-owned recording.
  const double asked = zivora::unix_now();
  prepared = center("POST", "prepare");
  const double answered = zivora::unix_now();
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  EXPECT_EQ(prepared.json().at("active"), true);
  EXPECT_EQ(prepared.json().at("allowed"), true);
  EXPECT_EQ(prepared.json().at("ownedByCenter"), true);
  const double expires = database().query_one("SELECT expires FROM center_leases")->get<double>(0);
  EXPECT_GE(expires, asked + 20);
  EXPECT_LE(expires, answered + 20);
  ASSERT_TRUE(owned());
  const std::string sid = *owned();
  const Value metadata = Value::parse(
      database().query_one("SELECT metadata FROM sessions WHERE id=?", sid)->get<std::string>(0));
  EXPECT_TRUE(
      std::regex_match(metadata.value("occupancyId", ""),
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << metadata;
  EXPECT_EQ(metadata, (Value{{"externalInstallationId", "zivora-center-local"},
                             {"branchId", "local"},
                             {"pointId", "mesa-01"},
                             {"accountId", "center"},
                             {"occupancyId", metadata.value("occupancyId", "")},
                             {"centerCapture", true}}));

  // Live HLS: refused names, then the playlist once ffmpeg wrote it.
  EXPECT_EQ(center("GET", "live/part-123.ts").json(),
            (Value{{"error", "Acción de transmisión no disponible"}}));
  Reply playlist = center("GET", "live/live.m3u8");
  EXPECT_EQ(playlist.status, 409);
  EXPECT_EQ(playlist.json().at("error"),
            "Preparando video fluido; espera los primeros fragmentos.");
  ASSERT_TRUE(eventually(
      [&] {
        playlist = center("GET", "live/live.m3u8");
        return playlist.status == 200;
      },
      30s))
      << playlist.body;
  EXPECT_EQ(playlist.type(), "application/vnd.apple.mpegurl");
  std::vector<std::string> listed;
  const std::regex part_line("part-[0-9]{10}\\.ts");
  std::istringstream lines(playlist.body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') {
      EXPECT_TRUE(std::regex_match(line, part_line)) << line;
      listed.push_back(line);
    }
  }
  ASSERT_FALSE(listed.empty());
  EXPECT_LE(listed.size(), 8u);
  const Reply segment = center("GET", "live/" + listed.back());
  EXPECT_EQ(segment.status, 200);
  EXPECT_EQ(segment.type(), "video/mp2t");
  ASSERT_FALSE(segment.body.empty());
  EXPECT_EQ(static_cast<unsigned char>(segment.body[0]), 0x47);

  // The chunks of the last minute, renewed as a Center does every 3 s. A
  // loaded machine may only keep up with the newest part, so one chunk is
  // enough to go on.
  Value manifest;
  double last_prepare = 0;
  eventually(
      [&] {
        if (zivora::monotonic_now() - last_prepare > 3) {
          EXPECT_EQ(center("POST", "prepare").status, 200);
          last_prepare = zivora::monotonic_now();
        }
        manifest = center("GET", "buffer").json();
        return manifest.contains("segments") && manifest["segments"].size() >= 2;
      },
      90s);
  ASSERT_FALSE(manifest.value("segments", Value::array()).empty()) << manifest;
  members.clear();
  for (const auto& [key, value] : manifest.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"version", "sessionId", "segments",
                                               "latestRecordedEnd", "readySeconds", "error"}));
  EXPECT_EQ(manifest["sessionId"], sid);
  EXPECT_EQ(manifest["error"], "");
  const Value timeline = table_.admin("GET", "/api/v1/sessions/" + sid + "/timeline").json();
  std::map<std::string, Value> parts_by_key;
  for (const Value& part : timeline.at("segments")) {
    const std::string text = "broadcast-v1:" + sid + ":" + part.at("file").get<std::string>() +
                             ":" + zivora::json::format_float(part.at("start").get<double>()) +
                             ":" + zivora::json::format_float(part.at("end").get<double>());
    parts_by_key[zivora::sha256_hex(text).substr(0, 24)] = part;
  }
  const Value& chunks = manifest["segments"];
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string key = chunks[i].at("key").get<std::string>();
    ASSERT_TRUE(parts_by_key.count(key)) << key;
    EXPECT_EQ(chunks[i].at("start"), parts_by_key[key].at("start"));
    if (i > 0) {
      EXPECT_LE(chunks[i].at("start").get<double>() - chunks[i - 1].at("end").get<double>(), 0.05);
      EXPECT_GT(chunks[i].at("start").get<double>(), chunks[i - 1].at("start").get<double>());
    }
  }
  const Reply chunk = center("GET", "buffer/" + chunks[0].at("key").get<std::string>() + ".webm");
  EXPECT_EQ(chunk.status, 200);
  EXPECT_EQ(chunk.type(), "video/webm");
  EXPECT_EQ(chunk.body.size(), chunks[0].at("bytes").get<std::size_t>());
  EXPECT_EQ(chunk.body.substr(0, 4), std::string("\x1a\x45\xdf\xa3"));
  EXPECT_EQ(center("GET", "buffer/0123456789abcdef01234567.webm").json(),
            (Value{{"error", "Fragmento de transmisión no disponible"}}));
  EXPECT_EQ(center("GET", "buffer/0123456789ABCDEF01234567.webm").json(),
            (Value{{"error", "Acción de transmisión no disponible"}}));

  // The Center stops calling: the chunk worker goes first, the live copy
  // next, the lease and its recording last, none before its time after the
  // Center's last call (12 s, 15 s, 20 s). The waits are bounds for a loaded
  // machine, not deadlines of the table.
  last_prepare = zivora::monotonic_now();
  EXPECT_EQ(center("POST", "prepare").status, 200);
  // The copy may have gone idle while the chunks were awaited. Its time
  // counts from the last read, which began after `last_live`.
  double last_live = 0;
  EXPECT_TRUE(eventually(
      [&] {
        last_live = zivora::monotonic_now();
        return center("GET", "live/live.m3u8").status == 200;
      },
      30s));
  const fs::path cache = table_.data() / "center-live-cache";
  EXPECT_FALSE(files_in(cache, ".m3u8").empty());
  const auto since = [](double moment) { return zivora::monotonic_now() - moment; };
  // The status first: a recording closed when it was read had had its 20 s.
  const auto lease_holds = [&] {
    return status_of(sid) == "recording" || since(last_prepare) >= 20;
  };

  // A transcode under way when its time passed ends first.
  EXPECT_TRUE(eventually(
      [&] { return files_in(table_.data() / "broadcast-buffer", ".webm").empty(); }, 60s));
  EXPECT_GE(since(last_prepare), 12);
  EXPECT_TRUE(lease_holds());
  EXPECT_TRUE(eventually(
      [&] {
        return zivora::testing::processes_naming(cache.string()).empty() &&
               files_in(cache, ".ts").empty() && files_in(cache, ".m3u8").empty();
      },
      60s))
      << files_in(cache, ".ts").size();
  EXPECT_GE(since(last_live), 15);
  EXPECT_TRUE(lease_holds());
  // The table forgets the recording as its own just after closing it.
  EXPECT_TRUE(eventually([&] { return status_of(sid) == "closed" && !owned(); }, 60s))
      << status_of(sid);
  EXPECT_GE(since(last_prepare), 20);
  EXPECT_EQ(closed_reasons(sid),
            std::vector<std::string>{"Centro cerrado, desconectado o permiso retirado"});
  EXPECT_EQ(center("POST", "release").json(), (Value{{"released", true}}));
}

TEST_F(CenterLeaseE2E, TheTableTakesOverAndAnInterruptedRecordingStopsTheCenter) {
  issue_grant();
  ASSERT_EQ(permit(true).status, 200);
  ASSERT_EQ(center("POST", "prepare").status, 200);
  const std::string first = owned().value_or("");
  ASSERT_FALSE(first.empty());

  // A withdrawn permission ends the recording before the answer.
  EXPECT_EQ(permit(false).json(), (Value{{"allowed", false}}));
  EXPECT_EQ(status_of(first), "closed");
  EXPECT_EQ(closed_reasons(first),
            std::vector<std::string>{"Centro cerrado, desconectado o permiso retirado"});
  EXPECT_FALSE(database().query_one("SELECT 1 FROM center_leases"));

  ASSERT_EQ(permit(true).status, 200);
  ASSERT_EQ(center("POST", "prepare").status, 200);
  const std::string second = owned().value_or("");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);

  // A start at the table's panel takes over.
  const Reply started =
      table_.table("POST", "/api/v1/tables/mesa-01/sessions",
                   {{"Authorization", std::string("Bearer ") + TableProcess::kToken},
                    {"Content-Type", "application/json"},
                    {"Idempotency-Key", "partida-de-mesa"}},
                   Value{{"externalInstallationId", "mesa"},
                         {"branchId", "sucursal"},
                         {"pointId", "mesa-01"},
                         {"accountId", "cuenta"},
                         {"occupancyId", "partida-1"}}
                       .dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string game = started.json().at("id").get<std::string>();
  EXPECT_EQ(status_of(second), "closed");
  EXPECT_EQ(closed_reasons(second),
            std::vector<std::string>{"Centro: continúa una partida iniciada desde la mesa o Plov"});
  const Reply shared = center("POST", "prepare");
  EXPECT_EQ(shared.json().at("ownedByCenter"), false);
  EXPECT_EQ(shared.json().at("active"), true);

  // A table server killed while it records leaves the game interrupted.
  ASSERT_TRUE(eventually([&] { return status_of(game) == "recording"; }, 30s));
  ASSERT_TRUE(table_.service().stop_with(SIGKILL, 10s));
  table_.start();
  const Reply refused = center("POST", "prepare");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json().at("error"),
            "Revisa o finaliza la grabación interrumpida en la mesa antes de continuar");
  EXPECT_TRUE(database().query_one("SELECT 1 FROM center_leases WHERE grant_id=?", grant_id_));
  EXPECT_EQ(status_of(game), "interrupted");
}

// Nobody need be at the table while it broadcasts: the Center's own
// recording, cut by a kill -9 of the table, goes on for the Center after
// one ordinary start, in a new run beside the parts it had, while a game
// started at the table and cut the same way waits for a person (above).
TEST_F(CenterLeaseE2E, ACenterRecordingAKilledTableCutGoesOnForTheCenterAfterOneStart) {
  issue_grant();
  ASSERT_EQ(permit(true).status, 200);
  ASSERT_EQ(center("POST", "prepare").status, 200);
  const std::string sid = owned().value_or("");
  ASSERT_FALSE(sid.empty());
  const auto parts = [&] {
    const Reply timeline = table_.admin("GET", "/api/v1/sessions/" + sid + "/timeline");
    return timeline.status == 200 ? timeline.json().at("segments") : Value::array();
  };
  ASSERT_TRUE(eventually([&] { return parts().size() >= 2; }, 60s));
  // The lease renewed just before: it holds across the restart.
  ASSERT_EQ(center("POST", "prepare").status, 200);
  ASSERT_TRUE(table_.service().stop_with(SIGKILL, 10s));

  table_.start();
  EXPECT_EQ(status_of(sid), "interrupted");
  const Value before = parts();
  EXPECT_EQ(zivora::testing::unlisted_parts(table_.data() / sid), std::vector<std::string>{});
  const Reply resumed = center("POST", "prepare");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.json().at("active"), true);
  EXPECT_EQ(resumed.json().at("ownedByCenter"), true);
  EXPECT_EQ(owned(), sid);
  const Value runs =
      Value::parse(zivora::testing::read_file(table_.data() / sid / "recoveries.json"));
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(eventually([&] { return status_of(sid) == "recording"; }, 60s));
  ASSERT_TRUE(eventually([&] { return parts().size() > before.size(); }, 60s));
  const Value after = parts();
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_GE(after[before.size()].at("start").get<double>(), runs[0].at("offset").get<double>());
}

// The venue's day: the Center-owned recording a kill -9 of the table cut
// goes on after one ordinary start, renewed by the Center every 3 s, and
// no part its new run writes is lost: every part that an index lists is on
// disk and decodes, the resumed run is never cut, and the orderly stop
// that ends the day writes no error into the recorder's log and names no
// part lost in the server's.
TEST_F(CenterLeaseE2E, TheRunResumedForTheCenterKeepsEveryPartItWrites) {
  issue_grant();
  ASSERT_EQ(permit(true).status, 200);
  ASSERT_EQ(center("POST", "prepare").status, 200);
  const std::string sid = owned().value_or("");
  ASSERT_FALSE(sid.empty());
  const fs::path folder = table_.data() / sid;
  const auto parts = [&] {
    const Reply timeline = table_.admin("GET", "/api/v1/sessions/" + sid + "/timeline");
    return timeline.status == 200 ? timeline.json().at("segments") : Value::array();
  };
  ASSERT_TRUE(eventually([&] { return parts().size() >= 2; }, 60s));
  ASSERT_EQ(center("POST", "prepare").status, 200);
  ASSERT_TRUE(table_.service().stop_with(SIGKILL, 10s));

  table_.start();
  ASSERT_EQ(center("POST", "prepare").status, 200);
  const std::size_t before = parts().size();
  // Long enough for the resumed run's parts to pass every pass of the
  // monitor, the lease and the reconnection.
  double last_prepare = zivora::monotonic_now();
  std::string status;
  eventually(
      [&] {
        if (zivora::monotonic_now() - last_prepare > 3) {
          EXPECT_EQ(center("POST", "prepare").status, 200);
          last_prepare = zivora::monotonic_now();
        }
        status = status_of(sid);
        return status == "interrupted" || parts().size() >= before + 20;
      },
      300s);
  EXPECT_EQ(status, "recording");
  const Value listed = parts();
  EXPECT_GE(listed.size(), before + 20);
  for (const Value& part : listed)
    EXPECT_TRUE(zivora::testing::playable(folder / part.at("file").get<std::string>()));
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".csv") continue;
    std::ifstream index(entry.path());
    for (std::string line; std::getline(index, line);) {
      const std::string name = line.substr(0, line.find(','));
      EXPECT_TRUE(fs::exists(folder / name)) << name << " in " << entry.path().filename();
    }
  }
  const Value runs = Value::parse(zivora::testing::read_file(folder / "recoveries.json"));
  EXPECT_EQ(runs.size(), 1u) << runs;

  // What the start after the kill swept of the cut run is the kill's.
  const std::size_t before_stop = table_.service().err_until_now().size();
  EXPECT_EQ(table_.service().stop_with(SIGTERM, 60s), 0);
  EXPECT_EQ(zivora::testing::read_file(folder / "ffmpeg.log"), "");
  const std::string stop_lines = table_.service().err_until_now().substr(before_stop);
  EXPECT_EQ(stop_lines.find("se quitó el fragmento incompleto"), std::string::npos) << stop_lines;
  EXPECT_EQ(zivora::testing::unlisted_parts(folder), std::vector<std::string>{});
}

}  // namespace
