#include <gtest/gtest.h>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "platform/errors.h"
#include "sessions/store_fixture.h"
#include "shared/media/kept_parts.h"
#include "shared/media/recorded_parts.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

class SegmentsTest : public StoreTest {
 protected:
  void SetUp() override {
    make_store(StandIn::Idle);
    sid = store->start("mesa-01", start_body("o-1"), "k")["id"];
    store->close(sid, "manual");
    folder = store->media(sid);
  }
  void part(const std::string& name) { write_file(folder / name, "mp4"); }
  std::vector<std::tuple<std::string, double, double>> listed() {
    std::vector<std::tuple<std::string, double, double>> parts;
    for (const auto& p : store->segments(sid)) {
      parts.emplace_back(p["file"], p["start"], p["end"]);
    }
    return parts;
  }

  std::string sid;
  fs::path folder;
};

TEST_F(SegmentsTest, ListsTheFirstRunAsItsIndexSaysAndSkipsWhatIsNotAPart) {
  for (const char* name : {"part-000000.mp4", "part-000001.mp4", "part-000002.mp4"}) part(name);
  // A path names this folder's part when its folder is the session's own.
  write_file(folder / "segments.csv",
             "part-000000.mp4,0.000000,2.000000\r\n"
             "\n"
             "part-000001.mp4,2.000000\n"
             "part-000002.mp4,4.0,6.0,extra\r"
             "/datos/media/" +
                 sid +
                 "/part-000002.mp4,4.000000,6.000000\n"
                 "part-000009.mp4,18.0,20.0\n"
                 "\"part-000001.mp4\",\" 2.0\",2.5e0\n"
                 "..,1,2\n"
                 "part-000002.mp4,7,7\n"
                 "part-000002.mp4,-1,1\n"
                 "./part-000002.mp4,0.000000,0.000000\n"
                 "C:\\videos\\" +
                 sid + "\\part-000002.mp4,8,10\n");
  EXPECT_EQ(listed(),
            (std::vector<std::tuple<std::string, double, double>>{{"part-000000.mp4", 0.0, 2.0},
                                                                  {"part-000001.mp4", 2.0, 2.5},
                                                                  {"part-000002.mp4", 4.0, 6.0},
                                                                  {"part-000002.mp4", 8.0, 10.0}}));
}

TEST_F(SegmentsTest, PlacesRecoveryRunsAtTheirOffsetAfterEarlierParts) {
  part("part-000000.mp4");
  part("recovery-a-000000.mp4");
  part("recovery-b-000000.mp4");
  write_file(folder / "segments.csv", "part-000000.mp4,0.0,2.0\n");
  write_file(folder / "recovery-a.csv", "recovery-a-000000.mp4,6,8\n");
  write_file(folder / "recovery-b.csv", "recovery-b-000000.mp4,0,2\n");
  write_file(folder / "recoveries.json",
             R"([{"index": "recovery-a.csv", "offset": 125.5, "startedAt": "x"},)"
             R"( {"index": ")" +
                 sid +
                 R"(/recovery-b.csv", "offset": 0},)"
                 R"( {"index": "recovery-never-written.csv", "offset": 300}])");
  EXPECT_EQ(listed(), (std::vector<std::tuple<std::string, double, double>>{
                          {"part-000000.mp4", 0.0, 2.0},
                          {"recovery-b-000000.mp4", 0.0, 2.0},
                          {"recovery-a-000000.mp4", 131.5, 133.5}}));
}

TEST_F(SegmentsTest, RefusesIndexesAndRunListsThatDoNotParse) {
  part("part-000000.mp4");
  struct Case {
    const char* name;
    std::string index;
    std::optional<std::string> runs;
  };
  const std::vector<Case> cases = {
      {"start not a number", "part-000000.mp4,cero,2.0\n", std::nullopt},
      {"end not finite", "part-000000.mp4,0,nan\n", std::nullopt},
      {"start with two signs", "part-000000.mp4,+-.0000 ,2.00000\n", std::nullopt},
      {"end past the largest double at the run's offset", "part-000000.mp4,0,1e308\n",
       R"([{"index": "segments.csv", "offset": 1e308}])"},
      {"index not UTF-8", "part-000000.mp4,0,2\n\xff\xfe,1,2\n", std::nullopt},
      {"run list not JSON", "", "[{"},
      {"run list emptied by a power cut", "", ""},
      {"run list not UTF-8", "", "[{\"index\": \"\xff.csv\", \"offset\": 1}]"},
      {"run list an object", "", R"({"index": "a.csv", "offset": 1})"},
      {"run without offset", "", R"([{"index": "a.csv"}])"},
      {"run with text offset", "", R"([{"index": "a.csv", "offset": "1"}])"},
      // The parts of other folders, which this one may hold by the same
      // last name: never read as its own.
      {"a part of another session's folder",
       "part-000000.mp4,0,2\n../" + std::string(32, 'b') + "/part-000000.mp4,2,4\n", std::nullopt},
      {"a Windows path to another session's folder",
       "C:\\videos\\" + std::string(32, 'b') + "\\part-000000.mp4,0,2\n", std::nullopt},
      {"a part at the root", "/part-000000.mp4,0,2\n", std::nullopt},
      {"a run of another session's folder", "",
       R"([{"index": "../)" + std::string(32, 'b') + R"(/recovery-b.csv", "offset": 1}])"},
  };
  for (const Case& c : cases) {
    write_file(folder / "segments.csv", c.index);
    fs::remove(folder / "recoveries.json");
    if (c.runs) write_file(folder / "recoveries.json", *c.runs);
    EXPECT_THROW(store->segments(sid), media::UnreadableRecording) << c.name;
  }
  write_file(folder / "segments.csv", "../" + std::string(32, 'b') + "/part-000000.mp4,0,2\n");
  try {
    store->segments(sid);
  } catch (const media::UnreadableRecording& problem) {
    EXPECT_EQ(problem.message(), "Grabación ilegible: Fragmento de otra carpeta en el índice: ../" +
                                     std::string(32, 'b') + "/part-000000.mp4");
  }
}

// An index whose one line has no length lists nothing: the session reads
// as empty, in its parts and in what the lists of sessions show of it.
TEST_F(SegmentsTest, ALineOfNoLengthIsNoPart) {
  part("part-000000.mp4");
  write_file(folder / "segments.csv", "part-000000.mp4,0.000000,0.000000\n");
  EXPECT_EQ(listed(), (std::vector<std::tuple<std::string, double, double>>{}));
  EXPECT_EQ(media::KeptParts::read(folder)->recorded_seconds(), 0);
}

TEST_F(SegmentsTest, PurgedMediaListsNothingAndUnknownSessionsAreNotFound) {
  part("part-000000.mp4");
  write_file(folder / "segments.csv", "part-000000.mp4,0,2\n");
  EXPECT_EQ(listed().size(), 1u);
  store->db([&](sqlite::Connection& connection) {
    connection.exec(
        "CREATE TABLE IF NOT EXISTS retention_purges(session_id TEXT PRIMARY KEY,at REAL NOT "
        "NULL,state TEXT NOT NULL)");
    connection.execute("INSERT INTO retention_purges(session_id,state,at) VALUES(?,'pending',1)",
                       sid);
  });
  EXPECT_TRUE(store->segments(sid).empty());
  EXPECT_THROW(store->segments(std::string(32, 'f')), ApiError);
}

TEST_F(SegmentsTest, FindsFfmpegInTheConfigurationThenTheProgramFolderThenThePath) {
  EXPECT_EQ(store->binary(), (temp / "recorder-0.sh").string());
  // Answered as it stands.
  store->update_config([](json::Value& config) { config["ffmpeg"] = "/no/such/ffmpeg"; });
  EXPECT_EQ(store->binary(), "/no/such/ffmpeg");
  store->update_config([](json::Value& config) { config["ffmpeg"] = ""; });
  EXPECT_EQ(fs::path(store->binary()).filename(), "ffmpeg");

  sessions::StoreOptions options = quick_options();
  options.program_folder = temp / "program";
  write_file(temp / "program" / "ffmpeg", "");
  json::Value config = config_for("");
  config.erase("ffmpeg");
  config["dataDir"] = (temp / "other").string();
  make_store(config, options);
  EXPECT_EQ(store->binary(), (temp / "program" / "ffmpeg").string());
}

TEST_F(SegmentsTest, ARecoveryRunKeepsTheFolderAndAppendsToTheLog) {
  write_file(folder / "ffmpeg.log", "antes\n");
  const std::string recorder = write_recorder(temp.path(), StandIn::Exits).string();
  store->update_config([&](json::Value& config) { config["ffmpeg"] = recorder; });
  store->spawn(sid, "recovery-x.csv", "recovery-x");
  EXPECT_TRUE(
      eventually([&] { return read_file(folder / "ffmpeg.log") == "antes\nsin entrada\n"; }));
}

}  // namespace
}  // namespace zivora::testing
