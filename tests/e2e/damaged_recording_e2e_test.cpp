// A recording whose files are damaged or planted on disk, as every caller of
// the running table server and its replay service meets it: the table's
// lists, timeline, media and clip export, a paired screen's list and media,
// and the screens' review. Damage costs only what it damages (a line, an
// index's run, the run list's runs) and the rest plays; each damage is
// named the same way everywhere, a FIFO in a file's place holds no request,
// an index of any size costs no more than the longest session's, and
// nothing that is no part of the session folder (a link out of it, the
// index, the run list) is ever listed or served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/table_process.h"
#include "support/session_folder.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::read_file;
using zivora::testing::Reply;
using zivora::testing::TableProcess;
using zivora::testing::write_file;
using namespace std::chrono_literals;

// Where another session's files lie, seen from this session's folder.
constexpr const char* kOtherPart = "../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/part-000000.mp4";
constexpr const char* kOtherIndex = "../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/recovery-b.csv";

const std::string kBearer = std::string("Bearer ") + TableProcess::kToken;

// What one caller answers for the session: its status, the problem it
// names ("" when it names none), how many parts a timeline lists and the
// whole answer.
struct Answer {
  int status;
  std::string problem;
  std::string body;
  std::size_t parts = 0;
};

// How a caller answers a damage: a list and a timeline name it in the
// session's entry, and every caller serves what the damage left. What each
// does with a file that is no part: a list and the window go on, a timeline
// leaves it out, the part routes do not find it, and the clip export finds
// nothing recorded there.
enum class Kind { list, timeline, part, clip, window };

struct Caller {
  const char* name;
  Kind kind;
  // The session, and the part's name where the caller names one.
  std::function<Answer(const std::string& sid, const std::string& part)> ask;
};

std::string error_text(const Value& value) {
  const auto error = value.find("error");
  return error != value.end() && error->is_string() ? error->get<std::string>() : "";
}

// A route that answers the refusal itself.
Answer refusal(const Reply& reply) {
  if (reply.status == 0) return {0, "no answer", ""};
  try {
    return {reply.status, error_text(reply.json()), reply.body};
  } catch (const std::exception&) {
    return {reply.status, reply.body, reply.body};
  }
}

// A list whose only entry is the session: the problem stands in its error.
Answer listed(const Reply& reply, const std::string& sid) {
  if (reply.status != 200) return refusal(reply);
  for (const Value& entry : reply.json()) {
    if (entry.at("id") == sid) return {200, error_text(entry), reply.body};
  }
  return {200, "session not listed", reply.body};
}

// The clip export's answer for an interval of which nothing was recorded.
void expect_nothing_recorded(const Answer& answer, const std::string& what) {
  EXPECT_EQ(answer.status, 422) << what;
  EXPECT_EQ(answer.problem, "El intervalo todavía no está grabado o no está disponible") << what;
}

// A timeline: the problem stands in its session's error.
Answer timeline(const Reply& reply) {
  if (reply.status != 200) return refusal(reply);
  const Value answer = reply.json();
  return {200, error_text(answer.at("session")), reply.body, answer.at("segments").size()};
}

// A table with one closed recording of two parts or more, the newest, so
// that a screen paired with the table sees it as its own.
class DamagedRecordingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sid_ = table_.closed_recording("dano-e2e", 2);
    folder_ = table_.data() / sid_;
    index_ = read_file(folder_ / "segments.csv");
    ASSERT_TRUE(fs::exists(folder_ / "part-000000.mp4")) << index_;
    pair_screen();
  }

  void pair_screen() {
    const Reply code = table_.admin("POST", "/api/v1/devices/pairing", Value::object());
    ASSERT_EQ(code.status, 200) << code.body;
    const Reply paired =
        table_.table("POST", "/api/v1/device/pair",
                     {{"X-Rur-Device", "1"}, {"Content-Type", "application/json"}},
                     Value{{"code", code.json().at("code")}, {"name", "Pantalla"}}.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string cookie = paired.headers.value("Set-Cookie");
    screen_ = cookie.substr(0, cookie.find(';'));
    ASSERT_TRUE(screen_.starts_with("dur_urorado=")) << cookie;
  }

  std::vector<Caller> callers() const {
    const zivora::http::Headers admin = {{"Authorization", kBearer}};
    const zivora::http::Headers screen = {{"X-Rur-Device", "1"}, {"Cookie", screen_}};
    const TableProcess& table = table_;
    return {
        {"table: sessions list", Kind::list,
         [&table](const std::string& id, const std::string&) {
           return listed(table.admin("GET", "/api/v1/sessions"), id);
         }},
        {"table: timeline", Kind::timeline,
         [&table](const std::string& id, const std::string&) {
           return timeline(table.admin("GET", "/api/v1/sessions/" + id + "/timeline"));
         }},
        {"table: recorded part", Kind::part,
         [&table, admin](const std::string& id, const std::string& part) {
           return refusal(table.table("GET", "/media/" + id + "/" + part, admin));
         }},
        {"table: clip export", Kind::clip,
         [&table](const std::string& id, const std::string&) {
           return refusal(table.table("POST", "/api/v1/sessions/" + id + "/clips",
                                      {{"Authorization", kBearer},
                                       {"Content-Type", "application/json"},
                                       {"Idempotency-Key", "clip-dano"}},
                                      R"({"start": 18, "end": 20})"));
         }},
        {"paired screen: its sessions", Kind::list,
         [&table, screen](const std::string& id, const std::string&) {
           return listed(table.table("GET", "/api/v1/device/sessions", screen), id);
         }},
        {"paired screen: recorded part", Kind::part,
         [&table, screen](const std::string& id, const std::string& part) {
           return refusal(table.table("GET", "/device-media/" + id + "/" + part, screen));
         }},
        {"screens' review: sessions", Kind::list,
         [&table, admin](const std::string& id, const std::string&) {
           return listed(table.replay("GET", "/api/table-review/sessions", admin), id);
         }},
        {"screens' review: timeline", Kind::timeline,
         [&table, admin](const std::string& id, const std::string&) {
           return timeline(table.replay(
               "GET", "/api/table-review/timeline?format=original&sessionId=" + id, admin));
         }},
        {"screens' review: window", Kind::window,
         [&table, admin](const std::string& id, const std::string&) {
           return refusal(table.replay("GET", "/api/table-review/window?sessionId=" + id, admin));
         }},
    };
  }

  // The recording as the recorder left it.
  void mend() {
    fs::remove_all(folder_ / "recoveries.json");
    fs::remove_all(folder_ / "segments.csv");
    fs::remove_all(folder_ / "part-000009.mp4");
    write_file(folder_ / "segments.csv", index_);
  }

  TableProcess table_;
  std::string sid_;
  fs::path folder_;
  std::string index_;
  std::string screen_;
};

TEST_F(DamagedRecordingE2E, EveryCallerNamesTheDamagePlaysWhatItLeftAndNoneWaitsOnAFifo) {
  const fs::path& folder = folder_;
  const std::string& index = index_;
  const auto fifo = [&](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  // An index of a million lines such as the recorder writes: 34 MB, more
  // than a week of recording holds.
  const auto million_lines = [&] {
    std::string lines;
    lines.reserve(34'000'000);
    for (int i = 0; i < 1'000'000; ++i) lines += "part-000000.mp4,0.000000,2.000000\n";
    write_file(folder / "segments.csv", lines);
  };
  // What each damage costs: the run list its recovery runs, a line only
  // itself, so that the only run's parts still play (`plays`); the only
  // run's index, every part.
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string problem;
    bool plays;
  } damages[] = {
      {"run list torn", [&] { write_file(folder / "recoveries.json", ""); },
       "recoveries.json no es JSON válido", true},
      {"a folder for the run list", [&] { fs::create_directory(folder / "recoveries.json"); },
       "recoveries.json no es un archivo", true},
      {"a FIFO for the run list", [&] { fifo(folder / "recoveries.json"); },
       "recoveries.json no es un archivo", true},
      {"a FIFO for the index",
       [&] {
         fs::remove(folder / "segments.csv");
         fifo(folder / "segments.csv");
       },
       "segments.csv no es un archivo", false},
      {"a folder for the index",
       [&] {
         fs::remove(folder / "segments.csv");
         fs::create_directory(folder / "segments.csv");
       },
       "segments.csv no es un archivo", false},
      {"a link for the index",
       [&] {
         write_file(folder / "elsewhere.csv", index);
         fs::remove(folder / "segments.csv");
         fs::create_symlink(folder / "elsewhere.csv", folder / "segments.csv");
       },
       "segments.csv no es un archivo", false},
      {"index not UTF-8", [&] { write_file(folder / "segments.csv", index + "\xff,1,2\n"); },
       "Texto no UTF-8 en segments.csv", false},
      {"a time that is not a number",
       [&] { write_file(folder / "segments.csv", index + "part-000000.mp4,nan,2\n"); },
       "Tiempo de fragmento inválido: nan", true},
      {"a time past the largest number",
       [&] { write_file(folder / "segments.csv", index + "part-000000.mp4,0,1e309\n"); },
       "Tiempo de fragmento inválido: 1e309", true},
      // Another session's folder may hold a part of the same last name.
      {"an index line naming another session's part",
       [&] { write_file(folder / "segments.csv", index + kOtherPart + ",0,2\n"); },
       std::string("Fragmento de otra carpeta en el índice: ") + kOtherPart, true},
      {"a run list naming another session's index",
       [&] {
         write_file(folder / "recoveries.json",
                    std::string(R"([{"index": ")") + kOtherIndex + R"(", "offset": 4}])");
       },
       std::string("Índice de otra carpeta en recoveries.json: ") + kOtherIndex, true},
      // Sparse: it costs the disk nothing, and a reader that believed its
      // size would ask for 40 GiB of memory.
      {"a sparse index of 40 GiB", [&] { fs::resize_file(folder / "segments.csv", 40ull << 30); },
       "segments.csv supera los 29030400 bytes", false},
      {"an index of a million lines", million_lines, "segments.csv supera los 29030400 bytes",
       false},
      {"an index of more lines than a week has parts",
       [&] { write_file(folder / "segments.csv", std::string(302'401, '\n')); },
       "segments.csv supera las 302400 líneas", false},
  };

  for (const auto& damage : damages) {
    damage.damage();
    for (const Caller& caller : callers()) {
      const Answer answer = caller.ask(sid_, "part-000000.mp4");
      const std::string what = std::string(caller.name) + ", " + damage.name + ": " +
                               std::to_string(answer.status) + " " + answer.problem;
      switch (caller.kind) {
        case Kind::list:
        case Kind::timeline:
          EXPECT_EQ(answer.status, 200) << what;
          EXPECT_EQ(answer.problem, "Grabación dañada: " + damage.problem) << what;
          if (caller.kind == Kind::timeline) {
            EXPECT_EQ(answer.parts > 0, damage.plays) << what;
          }
          break;
        case Kind::part:
          EXPECT_EQ(answer.status, damage.plays ? 200 : 404) << what;
          break;
        case Kind::clip:
          expect_nothing_recorded(answer, what);
          break;
        case Kind::window:
          EXPECT_EQ(answer.status, damage.plays ? 200 : 409) << what;
          break;
      }
    }
    mend();
    fs::remove_all(folder / "elsewhere.csv");
  }

  // Mended, every caller reads the recording again.
  EXPECT_EQ(table_.admin("GET", "/api/v1/sessions/" + sid_ + "/timeline").status, 200);
  const Reply review =
      table_.replay("GET", "/api/table-review/timeline?format=original&sessionId=" + sid_,
                    {{"Authorization", kBearer}});
  EXPECT_EQ(review.status, 200) << review.body;
  EXPECT_FALSE(review.json().at("segments").empty()) << review.body;
}

// One index line naming another session's part, among the recorder's good
// lines: the session's parts still play, are cut into a clip and exported
// to a phone, and every view of the session names the damage.
TEST_F(DamagedRecordingE2E, AForeignIndexLineAmongGoodOnesHidesNoneOfThem) {
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> split;
    std::istringstream in(index_);
    for (std::string line; std::getline(in, line);) split.push_back(line);
    return split;
  }();
  ASSERT_GE(lines.size(), 2u) << index_;
  // Between the first line and the rest, as an edit by hand would put it.
  std::string damaged = lines[0] + "\n" + kOtherPart + ",2,4\n";
  for (std::size_t i = 1; i < lines.size(); ++i) damaged += lines[i] + "\n";
  write_file(folder_ / "segments.csv", damaged);
  const std::string named =
      std::string("Grabación dañada: Fragmento de otra carpeta en el índice: ") + kOtherPart;

  for (const Caller& caller : callers()) {
    if (caller.kind != Kind::list && caller.kind != Kind::timeline) continue;
    const Answer answer = caller.ask(sid_, "");
    EXPECT_EQ(answer.status, 200) << caller.name << ": " << answer.body;
    EXPECT_EQ(answer.problem, named) << caller.name;
    if (caller.kind == Kind::timeline) {
      EXPECT_EQ(answer.parts, lines.size()) << caller.name;
    }
  }
  const Reply part =
      table_.table("GET", "/media/" + sid_ + "/part-000001.mp4", {{"Authorization", kBearer}});
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, read_file(folder_ / "part-000001.mp4"));
  const Reply screen_part = table_.table("GET", "/device-media/" + sid_ + "/part-000000.mp4",
                                         {{"X-Rur-Device", "1"}, {"Cookie", screen_}});
  EXPECT_EQ(screen_part.status, 200);

  // Cut from two good parts, and downloaded through a phone's link.
  const Reply created = table_.table("POST", "/api/v1/sessions/" + sid_ + "/clips",
                                     {{"Authorization", kBearer},
                                      {"Content-Type", "application/json"},
                                      {"Idempotency-Key", "clip-vecino"}},
                                     R"({"start": 0.5, "end": 3.5})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string cid = created.json().at("id");
  std::string status;
  ASSERT_TRUE(eventually(
      [&] {
        auto database = table_.database();
        status =
            database.query_one("SELECT status FROM clips WHERE id=?", cid)->get<std::string>(0);
        return status != "exporting";
      },
      90s))
      << status;
  ASSERT_EQ(status, "ready");
  const Reply shared = table_.admin("POST", "/api/v1/clips/" + cid + "/share", Value::object());
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string url = shared.json().at("url");
  const Reply download =
      table_.table("GET", url.substr(url.find("/s/")) + "/" + cid + ".mp4?download=1");
  ASSERT_EQ(download.status, 200) << download.body;
  const fs::path copy = table_.folder() / "descarga.mp4";
  write_file(copy, download.body);
  EXPECT_TRUE(zivora::testing::playable(copy));
}

// A file the folder holds that is no part of it, named by an index line
// past the recorded parts: no caller lists it, serves it, cuts a clip from
// it or hands it to ffmpeg, and the table's credential never leaves.
TEST_F(DamagedRecordingE2E, NoCallerListsOrServesWhatIsNoPartOfTheSessionFolder) {
  const fs::path& folder = folder_;
  const std::string& index = index_;
  const fs::path configuration = table_.folder() / "config.json";
  ASSERT_NE(read_file(configuration).find(TableProcess::kToken), std::string::npos);
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string part;  // what the line names, and the part routes ask for
  } planted[] = {
      {"a part that links to the table's configuration",
       [&] {
         fs::create_symlink(configuration, folder / "part-000009.mp4");
         write_file(folder / "segments.csv", index + "part-000009.mp4,18,20\n");
       },
       "part-000009.mp4"},
      {"a part that links to a part of the folder",
       [&] {
         fs::create_symlink(folder / "part-000000.mp4", folder / "part-000009.mp4");
         write_file(folder / "segments.csv", index + "part-000009.mp4,18,20\n");
       },
       "part-000009.mp4"},
      {"an index line naming the index",
       [&] { write_file(folder / "segments.csv", index + "segments.csv,18,20\n"); },
       "segments.csv"},
      {"an index line naming the run list",
       [&] {
         write_file(folder / "recoveries.json", "[]");
         write_file(folder / "segments.csv", index + "recoveries.json,18,20\n");
       },
       "recoveries.json"},
      {"an index line naming the recorder's log",
       [&] { write_file(folder / "segments.csv", index + "ffmpeg.log,18,20\n"); }, "ffmpeg.log"},
  };

  for (const auto& row : planted) {
    row.plant();
    for (const Caller& caller : callers()) {
      const Answer answer = caller.ask(sid_, row.part);
      const std::string what = std::string(caller.name) + ", " + row.name + ": " + answer.body;
      EXPECT_EQ(answer.body.find(TableProcess::kToken), std::string::npos) << what;
      switch (caller.kind) {
        case Kind::list:
        case Kind::window:
          EXPECT_EQ(answer.status, 200) << what;
          EXPECT_EQ(answer.problem, "") << what;
          break;
        case Kind::timeline:
          EXPECT_EQ(answer.status, 200) << what;
          EXPECT_EQ(answer.body.find(row.part), std::string::npos) << what;
          break;
        case Kind::part:
          EXPECT_EQ(answer.status, 404) << what;
          EXPECT_EQ(answer.problem, "Fragmento no disponible") << what;
          break;
        case Kind::clip:
          expect_nothing_recorded(answer, what);
          break;
      }
    }
    mend();
  }
  // The recorded parts themselves are served as ever.
  const Reply part =
      table_.table("GET", "/media/" + sid_ + "/part-000000.mp4", {{"Authorization", kBearer}});
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, read_file(folder / "part-000000.mp4"));
}

}  // namespace
