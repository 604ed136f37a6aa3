/*
 * Writes part files, CSV indexes and the list of recovery runs into a session's folder by hand,
 * then checks which parts the store lists and at what times. The indexes give times within a run,
 * the run list gives the offset that places a recovery run in the whole recording, and the part
 * files must exist to be listed. Damage is reported beside the parts that can still be read, while
 * the stricter reader used for sweeping throws instead. The last tests cover purged media, the
 * choice of the ffmpeg program and the log of a recovery run.
 */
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

// Holds one closed session for each test, with its id and media folder, so a test can fill the
// folder without a recorder at work in it.
class SegmentsTest : public StoreTest {
 protected:
  void SetUp() override {
    make_store(StandIn::Idle);
    sid = store->start("mesa-01", start_body("o-1"), "k")["id"];
    // The close comes before any test writes: a recorder still running could touch the same index
    // and log.
    store->close(sid, "manual");
    folder = store->media(sid);
  }
  // The content is no real video and need not be: listing goes by the file's presence and the
  // times in the index.
  void part(const std::string& name) { write_file(folder / name, "mp4"); }
  // Keeps the order the store answers in, so comparing the result checks the sorting as well as
  // the times.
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

// Four lines survive. Those dropped are the blank one, those with two or four fields, the one
// whose file is absent (part-000009), "..", the ones of no length (7 to 7, 0 to 0) and the one
// starting at -1. CRLF, LF and a lone CR all end a line, and quoted fields, a leading space and an
// exponent are read.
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
  // Ordered by start, not by line: the quoted part at 2.0 comes after the one at 4.0 in the file
  // but before it here. One file may be listed twice, as part-000002 is, at 4 and at 8.
  EXPECT_EQ(listed(),
            (std::vector<std::tuple<std::string, double, double>>{{"part-000000.mp4", 0.0, 2.0},
                                                                  {"part-000001.mp4", 2.0, 2.5},
                                                                  {"part-000002.mp4", 4.0, 6.0},
                                                                  {"part-000002.mp4", 8.0, 10.0}}));
}

// Run a has offset 125.5, so its part from 6 to 8 lands at 131.5 to 133.5. Run b, listed later
// with offset 0, comes before it and ties with the first run's part at 0, which goes first. A run
// whose index was never written adds nothing.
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

// Damage costs only what it damages, and is named: a line that line, an
// index its own run, the run list the recovery runs. The parts the rest of
// the recording lists still play.
TEST_F(SegmentsTest, DamageCostsOnlyWhatItDamagesAndIsNamed) {
  part("part-000000.mp4");
  part("part-000001.mp4");
  part("recovery-a-000000.mp4");
  const std::string good = "part-000000.mp4,0,2\n";
  const std::string runs = R"([{"index": "recovery-a.csv", "offset": 10}])";
  const std::string other = "../" + std::string(32, 'b');
  using Parts = std::vector<std::tuple<std::string, double, double>>;
  // What remains when the run list, or the run it names, cannot be used: the first run alone.
  const Parts first = {{"part-000000.mp4", 0.0, 2.0}};
  // What remains when the damage is one line of the first index. The recovery part runs from 0 to
  // 2 in its own index and the offset of 10 moves it to 10 to 12.
  const Parts both = {{"part-000000.mp4", 0.0, 2.0}, {"recovery-a-000000.mp4", 10.0, 12.0}};
  struct Case {
    const char* name;
    std::string index;
    std::string runs;
    Parts parts;
    std::string damage;
  };
  // The parts column shows how far each kind of damage reaches. A bad line leaves both runs, bytes
  // that are not UTF-8 cost the whole first index including its good line, and a bad run list
  // costs the recovery runs. The message quotes the offending text as written, even the trailing
  // space in "+-.0000 ".
  const std::vector<Case> cases = {
      {"start not a number", good + "part-000001.mp4,cero,4.0\n", runs, both,
       "Tiempo de fragmento inválido: cero"},
      {"end not finite", good + "part-000001.mp4,2,nan\n", runs, both,
       "Tiempo de fragmento inválido: nan"},
      {"start with two signs", good + "part-000001.mp4,+-.0000 ,4.00000\n", runs, both,
       "Tiempo de fragmento inválido: +-.0000 "},
      {"end past the largest double at the run's offset", good,
       R"([{"index": "recovery-z.csv", "offset": 1e308}])", first,
       "Tiempo de fragmento fuera de rango: 1e308"},
      // The parts of other folders, which this one may hold by the same
      // last name: never read as its own.
      {"a part of another session's folder", good + other + "/part-000001.mp4,2,4\n", runs, both,
       "Fragmento de otra carpeta en el índice: " + other + "/part-000001.mp4"},
      {"a Windows path to another session's folder",
       "C:\\videos\\" + std::string(32, 'b') + "\\part-000001.mp4,2,4\n" + good, runs, both,
       "Fragmento de otra carpeta en el índice: C:\\videos\\" + std::string(32, 'b') +
           "\\part-000001.mp4"},
      {"a part at the root", good + "/part-000001.mp4,2,4\n", runs, both,
       "Fragmento de otra carpeta en el índice: /part-000001.mp4"},
      {"index not UTF-8",
       good + "\xff\xfe,1,2\n",
       runs,
       {{"recovery-a-000000.mp4", 10.0, 12.0}},
       "Texto no UTF-8 en segments.csv"},
      {"a run of another session's folder", good,
       R"([{"index": "../)" + std::string(32, 'b') + R"(/recovery-a.csv", "offset": 1}])", first,
       "Índice de otra carpeta en recoveries.json: " + other + "/recovery-a.csv"},
      {"run list not JSON", good, "[{", first, "recoveries.json no es JSON válido"},
      {"run list emptied by a power cut", good, "", first, "recoveries.json no es JSON válido"},
      {"run list not UTF-8", good, "[{\"index\": \"\xff.csv\", \"offset\": 1}]", first,
       "Texto no UTF-8 en recoveries.json"},
      {"run list an object", good, R"({"index": "a.csv", "offset": 1})", first,
       "recoveries.json no es una lista"},
      {"run without offset", good, R"([{"index": "a.csv"}])", first,
       "recoveries.json: registro sin index u offset"},
      {"run with text offset", good, R"([{"index": "a.csv", "offset": "1"}])", first,
       "recoveries.json: registro sin index u offset"},
  };
  write_file(folder / "recovery-a.csv", "recovery-a-000000.mp4,0,2\n");
  // 1e308 is finite on its own, but with the run's offset of 1e308 the end would be 2e308, past
  // the largest double of about 1.8e308. The range check therefore has to look at the sum.
  write_file(folder / "recovery-z.csv", "recovery-a-000000.mp4,0,1e308\n");
  for (const Case& c : cases) {
    // Both files are rewritten for each case, so damage does not carry over from the one before.
    write_file(folder / "segments.csv", c.index);
    write_file(folder / "recoveries.json", c.runs);
    EXPECT_EQ(listed(), c.parts) << c.name;
    const media::PartsReading reading = store->recorded(sid);
    EXPECT_EQ(reading.damage.text(), "Grabación dañada: " + c.damage) << c.name;
    // The sweep of torn parts, which removes what no index lists, never
    // reads a damaged recording as whole.
    EXPECT_THROW(media::read_recorded_parts(folder), media::UnreadableRecording) << c.name;
  }

  // Many damaged lines: the first is named, with how many more there were.
  write_file(folder / "recoveries.json", runs);
  // Three lines are bad: two name another folder and one has x for its start. The first is quoted
  // and the other two are counted.
  write_file(folder / "segments.csv",
             good + other + "/a.mp4,2,4\n" + other + "/b.mp4,4,6\n" + "part-000001.mp4,x,8\n");
  EXPECT_EQ(
      store->recorded(sid).damage.text(),
      "Grabación dañada: Fragmento de otra carpeta en el índice: " + other + "/a.mp4 (y 2 más)");
  EXPECT_EQ(listed(), both);
}

// An index whose one line has no length lists nothing: the session reads
// as empty, in its parts and in what the lists of sessions show of it.
TEST_F(SegmentsTest, ALineOfNoLengthIsNoPart) {
  // The file is present, so the line can be left out for nothing but its length.
  part("part-000000.mp4");
  write_file(folder / "segments.csv", "part-000000.mp4,0.000000,0.000000\n");
  EXPECT_EQ(listed(), (std::vector<std::tuple<std::string, double, double>>{}));
  EXPECT_EQ(media::KeptParts::read(folder)->recorded_seconds(), 0);
}

TEST_F(SegmentsTest, PurgedMediaListsNothingAndUnknownSessionsAreNotFound) {
  part("part-000000.mp4");
  write_file(folder / "segments.csv", "part-000000.mp4,0,2\n");
  // Shows that the part is listed before the purge, so the empty answer below can come from the
  // purge row alone.
  EXPECT_EQ(listed().size(), 1u);
  store->db([&](sqlite::Connection& connection) {
    // Created if absent, so the insert works whether or not the store has made the table already.
    connection.exec(
        "CREATE TABLE IF NOT EXISTS retention_purges(session_id TEXT PRIMARY KEY,at REAL NOT "
        "NULL,state TEXT NOT NULL)");
    // A purge still pending is enough to hide the parts: the index and the file are both still in
    // the folder.
    connection.execute("INSERT INTO retention_purges(session_id,state,at) VALUES(?,'pending',1)",
                       sid);
  });
  EXPECT_TRUE(store->segments(sid).empty());
  // A purged session answers an empty list, an unknown one an error, so callers can tell them
  // apart.
  EXPECT_THROW(store->segments(std::string(32, 'f')), ApiError);
}

TEST_F(SegmentsTest, FindsFfmpegInTheConfigurationThenTheProgramFolderThenThePath) {
  EXPECT_EQ(store->binary(), (temp / "recorder-0.sh").string());
  // Answered as it stands.
  store->update_config([](json::Value& config) { config["ffmpeg"] = "/no/such/ffmpeg"; });
  // The configured path does not exist and is returned all the same: the lookup does not check it
  // or fall back to another place.
  EXPECT_EQ(store->binary(), "/no/such/ffmpeg");
  store->update_config([](json::Value& config) { config["ffmpeg"] = ""; });
  // Compares the name alone, because the folder it is found in depends on the machine.
  EXPECT_EQ(fs::path(store->binary()).filename(), "ffmpeg");

  sessions::StoreOptions options = quick_options();
  options.program_folder = temp / "program";
  write_file(temp / "program" / "ffmpeg", "");
  json::Value config = config_for("");
  // The key must go: a configured program would win over the one in the program folder.
  config.erase("ffmpeg");
  // A data folder of its own keeps this store apart from the data of the one made in SetUp.
  config["dataDir"] = (temp / "other").string();
  make_store(config, options);
  EXPECT_EQ(store->binary(), (temp / "program" / "ffmpeg").string());
}

TEST_F(SegmentsTest, ARecoveryRunKeepsTheFolderAndAppendsToTheLog) {
  write_file(folder / "ffmpeg.log", "antes\n");
  const std::string recorder = write_recorder(temp.path(), StandIn::Exits).string();
  store->update_config([&](json::Value& config) { config["ffmpeg"] = recorder; });
  // Called directly, since the session is closed; the recorder set just above is used without
  // making a new store.
  store->spawn(sid, "recovery-x.csv", "recovery-x");
  // The recorder is a separate process that writes after spawn returns, hence the wait. Comparing
  // the whole text shows that the earlier line was kept and the new one came after it.
  EXPECT_TRUE(
      eventually([&] { return read_file(folder / "ffmpeg.log") == "antes\nsin entrada\n"; }));
}

}  // namespace
}  // namespace zivora::testing
