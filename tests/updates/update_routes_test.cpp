// The update routes of the table server over loopback: the desktop family
// for the administration page, and the direct-update routes that only the
// local monitor may use, after the administrator's consent.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "assembly/sessions/store.h"
#include "support/updates/standin_process.h"
#include "table/discovery/devices.h"
#include "table/owner/local_owner.h"
#include "table_api/table_fixture.h"

namespace zivora::testing {
namespace {

using namespace std::chrono_literals;

// Sends requests to a table server fixture and checks the status codes, error texts and JSON that
// come back. Administration requests carry the fixture's bearer headers and a chosen sender
// address; device requests carry a cookie credential. That credential comes from a launch token,
// which makes the local monitor, or from a pairing code, which makes another paired device. The
// update source is set to a port where nothing listens, so the routes are judged without any
// publication to fetch. A last test searches the bytes of the built program for the test source's
// key, certificate name and fixture folder.
constexpr const char* kDirect = "/api/v1/device/desktop/updates";
constexpr std::uint16_t kNowhere = 1;

std::string error_of(const RawAnswer& answer) { return answer.json().at("error"); }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error, so a caller that searches the result must first check that it holds
// something.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class UpdateRoutesTest : public ::testing::Test {
 protected:
  UpdateRoutesTest()
      : table({{"desktopMode", true}}, [](sessions::StoreOptions& options) {
          // A source where nothing listens.
          options.update_options.profile = UpdateStandIn::profile(kNowhere);
          // Fetches from this source fail, so a short pause between attempts keeps the join in the
          // monitor test from waiting long.
          options.update_options.timings.fetch.retry_pause = 1ms;
        }) {}

  // A body given with any method but POST is dropped. The sender address is a parameter so that a
  // test can ask the same thing, with the same headers, from elsewhere.
  RawAnswer desktop(const std::string& method, const std::string& route,
                    const json::Value& body = json::Value::object(),
                    const std::string& from = "127.0.0.1") {
    RawRequest request{.method = method,
                       .target = "/api/v1/desktop/" + route,
                       .headers = table.bearer(),
                       .from = from};
    if (method == "POST") request.body = body.dump();
    return table.send(request);
  }

  // The credential travels as a cookie, and a POST also carries the X-Rur-Device header; a GET has
  // neither that header nor a body.
  RawAnswer screen(const std::string& method, const std::string& target,
                   const std::string& credential, const json::Value& body = json::Value::object()) {
    RawRequest request{.method = method, .target = target};
    request.headers.add("Cookie", "dur_urorado=" + credential);
    if (method == "POST") {
      request.headers.add("X-Rur-Device", "1");
      request.body = body.dump();
    }
    return table.send(request);
  }

  // Two requests: the administration's launch route gives a token, and the local device route
  // takes that token in exchange for the credential.
  std::string monitor_credential() {
    const std::string token = desktop("POST", "launch").json().at("token");
    RawRequest request{.method = "POST", .target = "/api/v1/device/local"};
    request.headers.add("X-Rur-Device", "1");
    request.body = json::Value({{"token", token}}).dump();
    return display_credential(table.send(request));
  }

  // The code is issued straight from the store, then redeemed over HTTP. The credential is later
  // sent in the same way as the monitor's, so a refusal depends on which device asks, not on how
  // it asks.
  std::string paired_credential() {
    const std::string code = table.store().devices->issue(json::Value::object()).at("code");
    RawRequest request{.method = "POST", .target = "/api/v1/device/pair"};
    request.headers.add("X-Rur-Device", "1");
    request.body = json::Value({{"code", code}}).dump();
    return display_credential(table.send(request));
  }

  TableFixture table;
};

TEST_F(UpdateRoutesTest, TheDesktopFamilyAnswersTheManager) {
  const RawAnswer status = desktop("GET", "updates");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json().at("phase"), "idle");
  EXPECT_EQ(status.json().at("edition"), "pilot-lan");
  EXPECT_EQ(status.json().at("manifestUrl"),
            "https://127.0.0.1:1" + updates::manifest_path(updates::kTableProduct));

  // The address is well formed and on the same host and port, but the path and the channel differ
  // from the approved ones; that has its own message. The plain http address below gets the
  // general one for an invalid request.
  const RawAnswer other =
      desktop("POST", "updates/configure",
              {{"manifestUrl", "https://127.0.0.1:1/m.json"}, {"channel", "preview"}});
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(error_of(other), "Conserva el servidor y canal aprobados para este piloto");
  const RawAnswer plain =
      desktop("POST", "updates/configure", {{"manifestUrl", "http://127.0.0.1/m"}});
  EXPECT_EQ(plain.status, 422);
  EXPECT_EQ(error_of(plain), "Solicitud inválida");
  const RawAnswer cancel = desktop("POST", "updates/cancel");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(error_of(cancel), "Solo puedes cancelar una instalación pendiente");
  EXPECT_EQ(desktop("GET", "updates/check").status, 404);
  const RawAnswer lan = desktop("GET", "updates", json::Value::object(), "127.0.0.2");
  EXPECT_EQ(lan.status, 403);
}

TEST_F(UpdateRoutesTest, OnlyTheLocalMonitorWithConsentUpdatesDirectly) {
  const std::string monitor = monitor_credential();
  const RawAnswer status = screen("GET", kDirect, monitor);
  ASSERT_EQ(status.status, 200) << status.body;
  std::vector<std::string> keys;
  // The loop's items() refers to the value it walks, so a named copy has to outlive the loop.
  const json::Value reduced = status.json();
  for (const auto& [key, value] : reduced.items()) keys.push_back(key);
  // The vectors are compared in order, so a key added, removed or moved in the reduced status
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "phase", "configured", "availableVersion",
                                            "message", "notes", "downloaded", "total", "busyReason",
                                            "lastAttemptAt", "checkedAt", "errorCode", "errorStage",
                                            "directUpdates"}));
  EXPECT_EQ(status.json().at("directUpdates"), false);
  EXPECT_TRUE(status.json().at("errorCode").is_null());

  const std::string consent =
      "ADM debe autorizar una vez las actualizaciones directas en esta computadora.";
  // The body is unacceptable as well, yet the answer is the 403 for consent. The same request sent
  // after consent gets 422, which shows that consent is checked before the body.
  const RawAnswer refused =
      screen("POST", std::string(kDirect) + "/check", monitor, {{"manifestUrl", "x"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), consent);
  // These answer 404 while consent is still missing, so an unknown operation, or a known one with
  // the wrong method, is told apart before consent is asked for.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", std::string(kDirect) + "/download"},
           {"POST", kDirect},
           {"GET", std::string(kDirect) + "/check"}}) {
    const RawAnswer missing = screen(method, path, monitor);
    EXPECT_EQ(missing.status, 404) << method << " " << path;
    EXPECT_EQ(error_of(missing), "Operación de actualización no disponible.");
  }
  const RawAnswer other = screen("GET", kDirect, paired_credential());
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_of(other), "Solo el monitor local de esta computadora puede actualizar Zivora.");

  // From here on the monitor has consent, so the refusals below have other causes.
  table.store().local_owner->configure_updates({{"enabled", true}}, table.owner_session());
  const RawAnswer body =
      screen("POST", std::string(kDirect) + "/check", monitor, {{"manifestUrl", "x"}});
  EXPECT_EQ(body.status, 422);
  EXPECT_EQ(
      error_of(body),
      "La actualización directa solo utiliza la publicación firmada configurada por el proveedor.");
  const RawAnswer cancel = screen("POST", std::string(kDirect) + "/cancel", monitor);
  EXPECT_EQ(cancel.status, 409);
  // A further segment before "check" still reaches the check. The answer says "checking" because
  // the work goes on after the reply.
  const RawAnswer check = screen("POST", std::string(kDirect) + "/nested/check", monitor);
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json().at("phase"), "checking");
  // Waits for the check's background work to end before the last status is read and the fixture is
  // destroyed.
  table.store().updates->join();
  EXPECT_EQ(screen("GET", kDirect, monitor).json().at("directUpdates"), true);
}

TEST(DeliveredProgramTest, HoldsNoTestTrustMaterial) {
  const std::string program =
      file_bytes(std::filesystem::path(ZIVORA_TEST_BINARY_DIR) / "KorvaneZivoraZ9Q");
  // Every search below would succeed on an empty string, so an unreadable program must stop the
  // test here.
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.find(UpdateStandIn::anchors().at("publicKey").get<std::string>()),
            std::string::npos);
  EXPECT_EQ(program.find("update-test-ca.pem"), std::string::npos);
  EXPECT_EQ(program.find(UpdateStandIn::fixtures().string()), std::string::npos);
}

}  // namespace
}  // namespace zivora::testing
