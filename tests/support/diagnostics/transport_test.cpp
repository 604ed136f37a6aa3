#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/api_error.h"
#include "common/http_client.h"
#include "contract/identity/windows_identity.h"
#include "platform/errors.h"
#include "platform/key_store.h"
#include "platform/sealer.h"
#include "shared/support/diagnostic_transport.h"
#include "support/diagnostics/outbox_fixture.h"
#include "support/support_endpoint/standin_process.h"

namespace zivora::support {
namespace {

namespace fs = std::filesystem;
using json::Value;

// A device identity in a temporary key storage, known to the stand-in.
class Installation {
 public:
  Installation() {
    testing::write_file(keys_ / "machine-id", "00112233445566778899aabbccddeeff\n");
    const fs::path home = keys_.path();
    identity = std::make_unique<identity::WindowsIdentity>(home / "identity", [home] {
      return std::make_unique<platform::DeviceKeyStore>(
          home / "keys", platform::Sealer(home / "seal", home / "machine-id"));
    });
    identity->create("windows");
  }
  testing::TempDir keys_;
  std::unique_ptr<identity::WindowsIdentity> identity;
  std::string id = "6f1d2c3b-4a59-4e8f-9a7b-0c1d2e3f4a5b";
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() { endpoint.register_key(installation.id, installation.identity->describe()); }

  DiagnosticTransport transport(TransportTimeouts timeouts = {}) {
    return DiagnosticTransport({endpoint.profile(), testing::SupportStandIn::ca_pem()},
                               installation.id, *installation.identity, timeouts);
  }

  std::string authorized() {
    const std::string id = box.component.prepare({{"kind", "replay"}, {"critical", true}})["id"];
    box.component.authorize(id, {{"consent", true}});
    return id;
  }

  testing::SupportStandIn endpoint;
  Installation installation;
  testing::Outbox box;
};

TEST_F(TransportTest, DeliversAndFollowsTheTicket) {
  const std::string id = authorized();
  DiagnosticTransport link = transport();
  const auto folios = box.component.deliver(link);
  ASSERT_EQ(folios.size(), 1u);
  EXPECT_TRUE(std::regex_match(folios[0], std::regex("TKR-[A-Z0-9]{12}")));
  const Value preview = box.component.preview(id);
  EXPECT_EQ(preview["folio"], folios[0]);
  EXPECT_EQ(preview["phase"], "sent");
  EXPECT_EQ(preview["centralState"], "Nuevo");
  EXPECT_EQ(preview["message"], "Recibido por soporte.");
  EXPECT_TRUE(box.component.deliver(link).empty());

  const Value tickets = endpoint.control("/tickets");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0]["requestId"], id);
  endpoint.control("/state", {{"id", tickets[0]["id"]}, {"state", "En revisión"}});
  box.component.sync_status(link);  // never checked: asked at once
  EXPECT_EQ(box.component.record(id)["central_state"], "En revisión");
  endpoint.control("/state", {{"id", tickets[0]["id"]}, {"state", "Cerrado"}});
  box.now += 3599;
  box.component.sync_status(link);
  EXPECT_EQ(box.component.record(id)["central_state"], "En revisión");
  box.now += 2;
  box.component.sync_status(link);
  EXPECT_EQ(box.component.record(id)["central_state"], "Cerrado");
}

TEST_F(TransportTest, EachFailureIsRecordedWithItsCode) {
  struct Case {
    Value script;
    const char* code;
  };
  const std::vector<Case> cases = {
      {{{"status", 401}}, "SUPPORT-AUTH"},
      {{{"status", 403}}, "SUPPORT-AUTH"},
      {{{"status", 429}}, "SUPPORT-RATE"},
      {{{"status", 507}}, "SUPPORT-SPACE"},
      {{{"status", 413}}, "SUPPORT-SIZE"},
      {{{"status", 500}}, "SUPPORT-SERVER"},
      {{{"status", 202}}, "SUPPORT-SERVER"},
      {{{"status", 302}, {"location", "https://127.0.0.1:1/"}}, "SUPPORT-SERVER"},
      {{{"status", 200}, {"rawSize", 65537}}, "SUPPORT-CONNECTION"},
      {{{"drop", true}}, "SUPPORT-CONNECTION"},
      {{{"drip", true}}, "SUPPORT-CONNECTION"},
      {{{"otherCa", true}}, "SUPPORT-TLS"},
  };
  // A short exchange bound stands in for a minute of dripping.
  DiagnosticTransport link =
      transport({std::chrono::milliseconds(20000), std::chrono::milliseconds(1500),
                 std::chrono::milliseconds(100)});
  for (const Case& one : cases) {
    box.now += 3600;
    const std::string id = authorized();
    endpoint.script(one.script);
    EXPECT_ANY_THROW(box.component.deliver(link)) << one.script.dump();
    const Value row = box.component.record(id);
    EXPECT_EQ(row["last_error"], one.code) << one.script.dump();
    EXPECT_EQ(row["phase"], "queued");
    EXPECT_EQ(row["last_attempt"], box.now);
    box.component.delete_report(id);
  }
  // Nothing scripted: the next attempt goes through and clears the code.
  box.now += 3600;
  const std::string id = authorized();
  endpoint.script({{"status", 429}});
  EXPECT_THROW(box.component.deliver(link), DiagnosticTransportError);
  EXPECT_EQ(box.component.deliver(link).size(), 1u);
  EXPECT_TRUE(box.component.record(id)["last_error"].is_null());
}

TEST_F(TransportTest, UnreadableReportIsSkippedAndTheNextOneGoes) {
  const std::string lost = authorized();
  box.now += 1;
  const std::string next = authorized();
  fs::remove(box.component.directory / (lost + ".protected"));
  DiagnosticTransport link = transport();
  EXPECT_EQ(box.component.deliver(link).size(), 1u);
  EXPECT_EQ(box.component.record(lost)["last_error"], "SUPPORT-CONNECTION");
  EXPECT_EQ(box.component.record(next)["phase"], "sent");
}

TEST_F(TransportTest, RejectedAnswersLeaveTheReportQueued) {
  DiagnosticTransport link = transport();
  const std::string id = authorized();
  // The scripted answer stands for the challenge; the upload itself is
  // answered by the stand-in, so script both.
  for (const Value& answer :
       {Value{{"folio", "TKR-1234567"}}, Value{{"folio", "tkr-12345678"}}, Value::array()}) {
    endpoint.script({{"status", 200}, {"body", {{"challengeId", "c"}, {"nonce", "n"}}}});
    endpoint.script({{"status", 201}, {"body", answer}});
    EXPECT_EQ(
        [&] {
          try {
            box.component.deliver(link);
          } catch (const ApiError& error) {
            return std::string(error.what());
          }
          return std::string();
        }(),
        "Soporte no confirmó un folio válido; el reporte se conserva para reintentar.");
  }
  endpoint.script({{"status", 200}, {"body", {{"challengeId", "c"}, {"nonce", "n"}}}});
  endpoint.script({{"status", 201}, {"body", {{"folio", "TKR-ABCDEFGH"}, {"id", "ABC"}}}});
  EXPECT_THROW(box.component.deliver(link), ApiError);
  const Value row = box.component.record(id);
  EXPECT_EQ(row["phase"], "queued");
  EXPECT_TRUE(row["last_attempt"].is_null());
}

TEST(TransportOriginTest, OnlyAnApprovedHttpsOrigin) {
  testing::TempDir keys;
  identity::WindowsIdentity unused(keys / "identity");
  const auto refusal = [&](const Value& record) -> std::string {
    try {
      DiagnosticTransport(SupportProfile{record, ""}, "i", unused);
    } catch (const InvalidValue& error) {
      return error.what();
    }
    return "";
  };
  const std::string invalid = "El proveedor no configuró un origen HTTPS de soporte válido.";
  const auto profile = [](const char* base, const char* allowed) {
    return Value{{"baseUrl", base}, {"allowedOrigins", Value::array({allowed})}};
  };
  EXPECT_EQ(refusal(profile("https://s.example/", "https://s.example")), "");
  EXPECT_EQ(refusal(profile("HTTPS://s.example:8443", "HTTPS://s.example:8443")), "");
  EXPECT_EQ(refusal(profile("https://s.example", "https://s.example/")),
            "Origen de soporte no autorizado.");
  for (const char* bad : {"http://s.example", "https://s.example/x", "https://s.example?q",
                          "https://s.example#f", "https://u:p@s.example", "https://"}) {
    EXPECT_EQ(refusal(profile(bad, bad)), invalid) << bad;
  }
  EXPECT_EQ(refusal(Value::array()), invalid);
}

TEST(TransportOriginTest, FailureCodes) {
  EXPECT_EQ(failure_code(DiagnosticTransportError("SUPPORT-RATE")), "SUPPORT-RATE");
  EXPECT_EQ(failure_code(DiagnosticTransportError("SUPPORT-OTHER")), "SUPPORT-CONNECTION");
  using Kind = http::TransportError::Kind;
  EXPECT_EQ(failure_code(http::TransportError(Kind::kResolve, CURLE_COULDNT_RESOLVE_HOST, "")),
            "SUPPORT-DNS");
  EXPECT_EQ(
      failure_code(http::TransportError(Kind::kCertificate, CURLE_PEER_FAILED_VERIFICATION, "")),
      "SUPPORT-TLS");
  EXPECT_EQ(failure_code(http::TransportError(Kind::kTls, CURLE_SSL_CONNECT_ERROR, "")),
            "SUPPORT-TLS");
  EXPECT_EQ(failure_code(http::TransportError(Kind::kConnect, CURLE_COULDNT_CONNECT, "")),
            "SUPPORT-CONNECTION");
  EXPECT_EQ(failure_code(OsError("Respuesta de soporte demasiado grande.")), "SUPPORT-CONNECTION");
}

}  // namespace
}  // namespace zivora::support
