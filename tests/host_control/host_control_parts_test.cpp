// The host control's pieces on their own: the loopback call, the settings
// signature, the command lines and the stop service's waits.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/exit_request.h"
#include "common/sqlite.h"
#include "contract/identity/file_lock.h"
#include "shared/host_control/host_contract.h"
#include "shared/host_control/kiosk_browser.h"
#include "shared/host_control/local_request.h"
#include "shared/host_control/stop_service.h"
#include "support/stand_in_table.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::json::Value;
using zivora::testing::read_file;
using zivora::testing::StandInTable;
using zivora::testing::TempDir;
using zivora::testing::write_file;

TEST(LocalRequestTest, SendsTheFourHeadersForGetAndPost) {
  StandInTable table;
  const Value config = {{"port", table.port()}, {"apiToken", "secreto"}};
  zivora::host_control::request(config, "/api/v1/desktop/startup");
  zivora::host_control::request(config, "/api/v1/desktop/launch", Value::object());
  const auto seen = table.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  for (const auto& request : seen) {
    EXPECT_EQ(request.headers.value("Authorization"), "Bearer secreto");
    EXPECT_EQ(request.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(request.headers.value("Origin"), "http://127.0.0.1:" + std::to_string(table.port()));
    EXPECT_EQ(request.headers.value("X-Rur-Panel"), "1");
  }
  // Without a token it still asks, and carries none.
  zivora::host_control::request(Value{{"port", table.port()}}, "/x");
  ASSERT_EQ(table.seen().size(), 3u);
  EXPECT_FALSE(table.seen()[2].headers.contains("Authorization"));
}

TEST(SignatureTest, IgnoresOnlyTheKeysThatConcernNoTableScreen) {
  const Value base = {{"port", 1}, {"updates", {{"a", 1}}}, {"_configPath", "/x"}};
  EXPECT_EQ(zivora::host_control::signature(base), (Value{{"port", 1}}));
  struct Case {
    const char* key;
    Value value;
    bool differs;
  };
  for (const Case& change :
       {Case{"appearance", Value{{"theme", "x"}}, false}, Case{"mediaDirectory", "/m", false},
        Case{"updates", 2, false}, Case{"_other", 1, false}, Case{"tableId", "mesa-02", true},
        Case{"port", 2, true}}) {
    Value changed = base;
    changed[change.key] = change.value;
    EXPECT_EQ(zivora::host_control::signature(changed) != zivora::host_control::signature(base),
              change.differs)
        << change.key;
  }
}

TEST(CommandLineTest, EntryAndBrowserListsHaveTheirFixedShapes) {
  const auto line = zivora::host_control::entry("host", "/state/config.json");
  ASSERT_EQ(line.size(), 5u);
  EXPECT_EQ(line[1], "--service");
  EXPECT_EQ(line[2], "host");
  EXPECT_EQ(line[4], "/state/config.json");

  const std::string url = "http://127.0.0.1:8765/mesa#desktop=abc&windowControl=%7B%7D";
  const auto kiosk = zivora::host_control::edge_command(url, "/a b/edge-profile", "/opt/browser");
  ASSERT_EQ(kiosk.size(), 8u);
  EXPECT_EQ(kiosk[0], "/opt/browser");
  EXPECT_EQ(kiosk[1], "--kiosk");
  EXPECT_EQ(kiosk[2], url);
  EXPECT_EQ(kiosk[7], "--user-data-dir=/a b/edge-profile");
  const auto window = zivora::host_control::application_command(url, "/p", "/opt/browser");
  EXPECT_EQ(window, (std::vector<std::string>{"/opt/browser", "--app=" + url, "--start-maximized",
                                              "--no-first-run", "--user-data-dir=/p"}));
}

// The stop service beside a stand-in table server, the test holding the
// host's lock when a host is to be running.
class StopServiceTest : public ::testing::Test {
 protected:
  StopServiceTest() {
    write_file(config_path_, Value{{"apiToken", "secreto"},
                                   {"port", table_.port()},
                                   {"dataDir", (state_ / "data").string()}}
                                 .dump());
  }

  // The message the stop service ended with; empty for a normal end.
  std::string stop(std::chrono::milliseconds poll_budget = zivora::host_control::kStopPollBudget,
                   std::chrono::milliseconds lock_wait = zivora::host_control::kLockWait) {
    try {
      zivora::host_control::stop(config_path_, poll_budget, lock_wait);
      return {};
    } catch (const zivora::ExitRequest& request) {
      EXPECT_FALSE(request.normal());
      return request.message().value_or("");
    }
  }

  zivora::identity::FileLockGuard hold_host_lock() {
    return zivora::identity::file_lock(state_ / "data" / "desktop-host.lock");
  }

  // What the stop says while `host` (a held host lock, or none) ends half a
  // second into it, leaving `result` as its stop result when there is one.
  std::string stop_as_host_ends(std::optional<zivora::identity::FileLockGuard> host,
                                const std::optional<std::string>& result) {
    std::thread host_ending([&] {
      std::this_thread::sleep_for(500ms);
      if (result) write_file(result_file_, *result);
      host.reset();
    });
    const std::string said = stop();
    host_ending.join();
    return said;
  }

  // A table database holding only the sessions' ids and statuses, in
  // order of creation.
  void write_sessions(const std::vector<std::pair<std::string, std::string>>& sessions) {
    fs::create_directories(database_.parent_path());
    fs::remove(database_);
    auto connection = zivora::sqlite::Connection::open(database_);
    connection.exec("CREATE TABLE sessions(id TEXT PRIMARY KEY,status TEXT,created TEXT)");
    int order = 0;
    for (const auto& [id, status] : sessions) {
      connection.execute("INSERT INTO sessions VALUES(?,?,?)", id, status,
                         "2025-03-01T18:04:0" + std::to_string(order++) + "+00:00");
    }
  }

  StandInTable table_;
  TempDir state_;
  fs::path config_path_ = state_ / "config.json";
  fs::path stop_file_ = state_ / "data" / "desktop-stop.json";
  fs::path result_file_ = state_ / "data" / zivora::host_control::kStopResultFile;
  fs::path database_ = state_ / "data" / "zud.avorir";
};

// Only a lock held past a moment is a host's: a sweep or another probe
// holding it as the question comes is no running host, whose absence the
// asker (an update worker about to start the new host) acts on.
TEST(HostRunningTest, OnlyALockHeldPastAMomentIsARunningHost) {
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> held;  // nullopt: not taken
    bool running;
  } cases[] = {
      {"a free lock", std::nullopt, false},
      {"a lock held a moment", zivora::host_control::kSecondLook / 10, false},
      {"a lock held past the second look", zivora::host_control::kSecondLook + 2s, true},
  };
  for (const auto& c : cases) {
    TempDir state;
    const Value config = {{"dataDir", (state / "data").string()}};
    std::optional<zivora::identity::FileLockGuard> other;
    if (c.held) other.emplace(zivora::identity::file_lock(state / "data" / "desktop-host.lock"));
    std::thread release([&] {
      if (!c.held) return;
      std::this_thread::sleep_for(*c.held);
      other.reset();
    });
    EXPECT_EQ(zivora::host_control::host_running(config), c.running) << c.name;
    release.join();
  }
}

// A server that keeps answering, even with a refusal, has not stopped: the
// service gives up once its budget is spent, and at once when no host holds
// the lock to read the stop file.
TEST_F(StopServiceTest, AServerThatKeepsAnsweringIsAnUnfinishedStop) {
  for (const int status : {200, 403}) {
    table_.answer_with(status);
    {
      const auto host = hold_host_lock();
      EXPECT_EQ(stop(1500ms), zivora::host_control::kStopUnfinished) << status;
    }
    EXPECT_GE(table_.seen().size(), 2u) << status;
    EXPECT_TRUE(fs::exists(stop_file_)) << status;
    const Value request = Value::parse(read_file(stop_file_));
    EXPECT_EQ(request.size(), 1u);
    EXPECT_TRUE(request["requestedAt"].is_number());
  }
  EXPECT_EQ(stop(), zivora::host_control::kStopUnfinished);
}

// Once the server no longer answers, the host's lock and then what the host
// wrote of its recordings decide: only a host that confirms every recording
// closed makes a stop that succeeds.
TEST_F(StopServiceTest, EndsWithWhatTheHostRecordedOnceItLetsGoOfItsLock) {
  table_.stop();
  const std::string unfinished = std::string(zivora::host_control::kStopUnfinished) + ". ";
  const struct {
    const char* name;
    std::optional<std::string> result;  // what the host leaves; nothing when absent
    std::string message;
  } cases[] = {
      {"closed", R"({"closed":true})", ""},
      {"not closed",
       R"({"closed":false,"reason":"El servidor de la mesa no aceptó el cierre ordenado"})",
       unfinished + "El servidor de la mesa no aceptó el cierre ordenado"},
      {"no result", std::nullopt,
       unfinished + "El supervisor terminó sin confirmar el cierre de las grabaciones"},
      {"an unreadable result", "{\"closed\":tr",
       unfinished + "El supervisor terminó sin confirmar el cierre de las grabaciones"},
      {"closed as text", R"({"closed":"true"})",
       unfinished + "El supervisor terminó sin confirmar el cierre de las grabaciones"},
  };
  for (const auto& c : cases) {
    fs::remove(result_file_);
    EXPECT_EQ(stop_as_host_ends(hold_host_lock(), c.result), c.message) << c.name;
    EXPECT_TRUE(fs::exists(stop_file_)) << c.name;
  }

  // With no host at the start, nothing was running to close: a result left
  // by an earlier host does not count.
  write_file(result_file_, R"({"closed":false,"reason":"antes"})");
  EXPECT_EQ(stop(), "");

  fs::remove(config_path_);
  fs::remove(stop_file_);
  EXPECT_EQ(stop(), "");
  EXPECT_FALSE(fs::exists(stop_file_));
}

// A server that no longer answers may have left recordings live in its
// database: killed outright, with or without a host, it closed none, and
// one a crash interrupted stays so. Each is named with its state, beside
// what the host's result says when a host ran; closed and failed sessions
// are at rest.
TEST_F(StopServiceTest, ARecordingLeftLiveInTheDatabaseIsNamed) {
  table_.stop();
  const std::string unfinished = std::string(zivora::host_control::kStopUnfinished) + ". ";
  const std::string instruction = "; inicia la mesa y finaliza o reanuda la grabación";
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  const struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sessions;  // id, status, oldest first
    bool hosted;
    std::optional<std::string> result;
    std::string message;
  } cases[] = {
      {"at rest, no host", {{a, "closed"}, {c, "failed"}}, false, std::nullopt, ""},
      {"one left recording, no host",
       {{a, "closed"}, {b, "recording"}},
       false,
       std::nullopt,
       unfinished + "Quedó sin cerrar la grabación " + b + " (grabando)" + instruction},
      {"two left starting and closing, no host",
       {{c, "starting"}, {a, "closing"}},
       false,
       std::nullopt,
       unfinished + "Quedaron sin cerrar las grabaciones " + c + " (iniciando), " + a +
           " (cerrando)" + instruction},
      {"one interrupted, a host that confirmed",
       {{a, "closed"}, {b, "interrupted"}},
       true,
       R"({"closed":true})",
       unfinished + "Quedó sin cerrar la grabación " + b + " (interrumpida)" + instruction},
      {"one left recording, a host that confirmed",
       {{a, "recording"}},
       true,
       R"({"closed":true})",
       unfinished + "Quedó sin cerrar la grabación " + a + " (grabando)" + instruction},
      {"one left recording, a host that said why",
       {{a, "recording"}},
       true,
       R"({"closed":false,"reason":"El servidor de la mesa no aceptó el cierre ordenado"})",
       unfinished + "El servidor de la mesa no aceptó el cierre ordenado. Quedó sin cerrar la " +
           "grabación " + a + " (grabando)" + instruction},
  };
  for (const Case& c : cases) {
    write_sessions(c.sessions);
    fs::remove(result_file_);
    std::optional<zivora::identity::FileLockGuard> host;
    if (c.hosted) host.emplace(hold_host_lock());
    EXPECT_EQ(stop_as_host_ends(std::move(host), c.result), c.message) << c.name;
  }

  // A database that cannot be read proves nothing closed.
  write_file(database_, "no es una base");
  EXPECT_EQ(stop().rfind(unfinished + "No se pudo leer la base de la mesa: ", 0), 0u);
}

// A stop that cannot finish says why in one line, with the recordings it
// leaves live when the database can be read: a host that keeps its lock
// past the wait, with the database free or held by another program, and a
// lock file that cannot even be opened.
TEST_F(StopServiceTest, AStopThatCannotFinishSaysWhyInOneLine) {
  table_.stop();
  const std::string a(32, 'a');
  write_sessions({{a, "recording"}});
  const std::string unfinished = std::string(zivora::host_control::kStopUnfinished) + ". ";
  const std::string host_open = "El supervisor de la mesa sigue abierto después de 1 s. ";
  {
    const auto host = hold_host_lock();
    EXPECT_EQ(stop(zivora::host_control::kStopPollBudget, 1s),
              unfinished + host_open + "Quedó sin cerrar la grabación " + a +
                  " (grabando); inicia la mesa y finaliza o reanuda la grabación");

    auto holder = zivora::sqlite::Connection::open(database_);
    holder.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(stop(zivora::host_control::kStopPollBudget, 1s),
              unfinished + host_open +
                  "No se pudo leer la base de la mesa: otro programa la tiene bloqueada");
    holder.exec("ROLLBACK");
  }

  fs::remove(state_ / "data" / "desktop-host.lock");
  fs::create_directory(state_ / "data" / "desktop-host.lock");
  const std::string said = stop();
  EXPECT_EQ(said.rfind(unfinished + "Falla inesperada del cierre: ", 0), 0u) << said;
  EXPECT_NE(said.find("Quedó sin cerrar la grabación " + a + " (grabando)"), std::string::npos)
      << said;
  EXPECT_EQ(said.find('\n'), std::string::npos) << said;
}

}  // namespace
