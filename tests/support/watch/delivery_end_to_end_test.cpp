// Reports leaving the computer: the support test flavour of the installed
// program runs support-watch --once against the support endpoint's stand-in
// on the port its built-in profile names. A report authorized on the
// monitor is sent with the stand-in's folio and its ticket followed; each
// refusal or broken exchange is recorded on the report with its support
// code; an answer fed a byte at a time ends at the exchange's bound.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "contract/identity/protect.h"
#include "contract/identity/windows_identity.h"
#include "platform/process.h"
#include "services/support_watch/support_watch.h"
#include "shared/support/support_diagnostics.h"
#include "support/support_endpoint/standin_process.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::SupportDiagnostics;

constexpr const char* kInstallation = "instalacion-entrega-e2e";

class TableOwner final : public support::SupportOwner {
 public:
  explicit TableOwner(fs::path data) : data_(std::move(data)) {}
  json::Value config() const override {
    return {{"dataDir", data_.string()}, {"tableId", "mesa-01"}};
  }
  fs::path data() const override { return data_; }
  std::optional<std::string> installation_id() const override { return kInstallation; }

 private:
  fs::path data_;
};

class DeliveryEndToEnd : public ::testing::Test {
 protected:
  DeliveryEndToEnd() {
    write_file(config_, json::Value{{"apiToken", "token-de-prueba-con-mas-de-24-caracteres"},
                                    {"tableId", "mesa-01"},
                                    {"dataDir", "data"}}
                            .dump());
    // The device identity that signs the proofs, known to the stand-in.
    identity::WindowsIdentity device(data_ / "identity");
    device.create("windows");
    endpoint_.register_key(kInstallation, device.describe());
    write_file(data_ / "support" / "performance.protected",
               json::Value{{"encrypted", identity::protect(json::Value{
                                             {"installationId", kInstallation},
                                             {"events", json::Value::array()},
                                             {"collectedAt",
                                              unix_now()}}.dump())}}
                   .dump());
  }

  // A report prepared and authorized on the monitor.
  std::string authorized_report() {
    SupportDiagnostics outbox(owner_);
    const json::Value preview = outbox.prepare({{"kind", "general"}, {"description", "Prueba"}});
    const std::string id = preview.at("id").get<std::string>();
    outbox.authorize(id, {{"consent", true}});
    return id;
  }

  json::Value preview(const std::string& id) { return SupportDiagnostics(owner_).preview(id); }

  platform::RunResult watch_once() {
    return platform::run({ZIVORA_QA_SUPPORT_PROGRAM, "--service", "support-watch", "--config",
                          config_.string(), "--once"},
                         120s);
  }

  TempDir dir_;
  // Keys of the device identity in the test's own folder, for the test and
  // the programs it starts alike.
  ScopedEnv keys_{"XDG_DATA_HOME", (dir_ / "keys").string()};
  fs::path config_ = dir_ / "config.json";
  fs::path data_ = dir_ / "data";
  TableOwner owner_{data_};
  SupportStandIn endpoint_{ZIVORA_TEST_SUPPORT_PORT};
};

TEST_F(DeliveryEndToEnd, AnAuthorizedReportIsSentAndFollowedAndEachFailureKeepsItsCode) {
  const std::string sent = authorized_report();
  platform::RunResult result = watch_once();
  ASSERT_EQ(result.exit_code, 0) << result.stderr_tail;
  json::Value shown = preview(sent);
  EXPECT_EQ(shown.at("phase"), "sent");
  EXPECT_EQ(shown.at("message"), "Recibido por soporte.");
  EXPECT_EQ(shown.at("centralState"), "Nuevo");
  const json::Value tickets = endpoint_.control("/tickets");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(shown.at("folio"), tickets[0].at("folio"));
  EXPECT_EQ(shown.at("receipt"), tickets[0].at("folio"));
  EXPECT_EQ(shown.at("lastErrorCode"), nullptr);

  // An hour later support-watch asks for the ticket's state again.
  SupportDiagnostics(owner_).db([&](sqlite::Connection& connection) {
    connection.execute("UPDATE reports SET status_checked = 0 WHERE id = ?", sent);
  });
  endpoint_.control("/state", {{"id", tickets[0].at("id")}, {"state", "En revisión"}});
  result = watch_once();
  ASSERT_EQ(result.exit_code, 0) << result.stderr_tail;
  EXPECT_EQ(preview(sent).at("centralState"), "En revisión");

  // Failures leave the report queued with the code of the failure.
  const std::string waiting = authorized_report();
  struct Case {
    json::Value script;
    const char* code;
  };
  const Case cases[] = {
      {{{"status", 401}}, "SUPPORT-AUTH"},
      {{{"status", 429}}, "SUPPORT-RATE"},
      {{{"status", 507}}, "SUPPORT-SPACE"},
      {{{"status", 302}, {"location", "https://127.0.0.1:9/"}}, "SUPPORT-SERVER"},
      {{{"status", 200}, {"rawSize", 65537}}, "SUPPORT-CONNECTION"},
      {{{"otherCa", true}}, "SUPPORT-TLS"},
  };
  for (const Case& c : cases) {
    endpoint_.script(c.script);
    result = watch_once();
    EXPECT_EQ(result.exit_code, 0) << c.code << result.stderr_tail;
    shown = preview(waiting);
    EXPECT_EQ(shown.at("phase"), "queued") << c.code;
    EXPECT_EQ(shown.at("lastErrorCode"), c.code);
    EXPECT_EQ(shown.at("lastError"), *support::error_message(c.code)) << c.code;
  }

  // A drip-fed answer ends at the exchange's bound (short here, a minute
  // and more in the service).
  endpoint_.script({{"status", 200}, {"drip", true}});
  support_watch::SupportWatch watch(
      json::Value{{"dataDir", data_.string()}},
      {.profile = support::SupportProfile{endpoint_.profile(), SupportStandIn::ca_pem()},
       .timeouts = {.step = 5s, .base = 2s, .per_16k = 0ms}});
  watch.pass();
  EXPECT_EQ(preview(waiting).at("lastErrorCode"), "SUPPORT-CONNECTION");
  EXPECT_EQ(watch.backoff(), 10);
}

}  // namespace
}  // namespace zivora::testing
