// The table's HTTPS for a venue Center: on 127.0.0.1 when the Center
// profile keeps it there, else on the managed LAN address (in a network of
// the test's own), both with the Center link's certificate, and closed by
// the orderly stop.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "api_token.h"
#include "common/http_client.h"
#include "contract/transmission_contract/device_tls.h"
#include "platform/process.h"
#include "scripted_service.h"
#include "services/table/table_server/table_server_main.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "table/capture/broadcast.h"
#include "table/center_bridge/table_center_link.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::table_server::StartedServices;
using zivora::table_server::TableServer;
using zivora::testing::TempDir;
using namespace std::chrono_literals;

// Both ports are 0, and the tests read the real ones back from the running listeners. The data
// lives inside `dir`, so the TempDir has to be declared before the server and outlive it.
Value config_in(const TempDir& dir) {
  return {{"apiToken", kApiToken},
          {"host", "127.0.0.1"},
          {"port", 0},
          {"tableId", "mesa-01"},
          {"source", "testsrc"},
          {"minimumFreeMB", 1},
          {"transmissionTlsPort", 0},
          {"dataDir", (dir / "data").string()}};
}

// Later keys win: `changes` is laid over the base profile. A null leaves the base as it is,
// without loopbackOnly.
Value center_profile(const Value& changes) {
  Value profile = {{"profileId", "QA-LOOPBACK-CENTER"}, {"fieldPilot", false}};
  if (!changes.is_null()) profile.update(changes);
  return profile;
}

// The profile reaches the store through its options and is not part of the config.
std::unique_ptr<TableServer> server_with(const Value& config, const Value& profile) {
  zivora::sessions::StoreOptions options;
  options.center_profile = profile;
  return zivora::table_server::make_server(config, std::move(options));
}

// The status of "tls-info" over HTTPS at `origin`, trusting only
// `certificate`; 0 when no TLS exchange with that certificate succeeds.
int secure_status(const std::string& origin, const std::string& certificate) {
  zivora::http::ClientRequest request;
  request.url = origin + "/api/v1/obs-local/tls-info";
  // With this as the trusted authority, a 200 proves both that the port answers and that it
  // presents the expected certificate.
  request.ca_pem = certificate;
  request.timeout = 10s;
  try {
    return zivora::http::fetch(request).status;
  } catch (const zivora::http::TransportError&) {
    // No HTTP status is 0, so the value cannot be mistaken for an answer. A closed port gives 0 as
    // well, so a 0 says something about the certificate only where the port is known to answer.
    return 0;
  }
}

TEST(SecureListenersTest, LoopbackServesTheLinksCertificateUntilTheStop) {
  TempDir dir;
  const Value config = config_in(dir);
  const auto server = server_with(config, center_profile({{"loopbackOnly", true}}));
  StartedServices started;
  zivora::table_server::open_transmission_local(config, *server, started);
  // ASSERT and not EXPECT, because the listener is dereferenced on the next line.
  ASSERT_TRUE(started.transmission_local);
  // Kept in a variable for the check made after shutdown().
  const std::uint16_t port = started.transmission_local->port();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  zivora::sessions::Store& store = *server->store;
  // The store must publish the very origin a client connects to, port included.
  EXPECT_EQ(store.transmission_address.get(), origin);
  const auto certificate = store.table_center_link->tls().public_certificate();
  ASSERT_TRUE(certificate);
  // The HTTPS listener already answers here, before the main one is started.
  EXPECT_EQ(secure_status(origin, *certificate), 200);
  // Another certificate is not what the port presents.
  zivora::contract::DeviceTLS other(
      dir / "other" / "tls.json", [](std::string_view value, bool) { return std::string(value); });
  // The 200 above showed that the port is open, and this certificate is issued for the same
  // address, so the 0 comes from the trust check and not from a wrong host.
  EXPECT_EQ(secure_status(origin, other.certificate("127.0.0.1")), 0);

  server->main->start();
  // Has to close the HTTPS listener together with the main one; the next line checks it from
  // outside.
  zivora::table_server::shutdown(started, *server);
  EXPECT_FALSE(zivora::testing::accepts_connections(port));
  zivora::table_server::retire(*server, 5s);
}

// One obs-local call as a Center makes it: its grant, and the marker on a
// POST. `origin` is the main listener's "http://…" or the secure one's.
std::pair<int, std::string> center_call(const std::string& origin, const std::string& method,
                                        const std::string& route, const std::string& token,
                                        const std::string& certificate = {},
                                        const std::string& page_origin = {}) {
  zivora::http::ClientRequest request;
  request.method = method;
  request.url = origin + "/api/v1/obs-local/" + route;
  // Empty for calls to the plain listener, where no certificate is involved.
  request.ca_pem = certificate;
  request.timeout = 20s;
  // An empty token leaves the header out altogether, which is how the 401 cases are made.
  if (!token.empty()) request.headers.add("Authorization", "Bearer " + token);
  if (!page_origin.empty()) request.headers.add("Origin", page_origin);
  if (method == "POST") {
    request.headers.add("X-Zivora-Center", "1");
    request.headers.add("Content-Type", "application/json");
    request.body = "{}";
  }
  const auto response = zivora::http::fetch(request);
  // Throws if the body is not JSON, so each call made through this helper also checks that the
  // answer, refusals included, is JSON.
  const Value body = zivora::json::parse_strict(response.body);
  // Gives the status with the error text, or with an empty text when the body has none. Two
  // refusals with the same status can thus be told apart.
  return {response.status,
          body.is_object() && body.contains("error") ? body["error"].get<std::string>() : ""};
}

// With the media bridge enabled, the Center's media and channel routes are
// refused over plain HTTP and, over HTTPS, wait for the approved central
// authority; the binding routes and "tls-info" stay outside that gate.
TEST(SecureListenersTest, TheBridgeAnswersOnlyOverHttpsAndOnlyWithItsAuthority) {
  TempDir dir;
  const Value config = config_in(dir);
  // Stands in for the central authority: its certificate becomes the CA file and its pin goes into
  // the profile.
  zivora::contract::DeviceTLS authority_tls(
      dir / "authority" / "tls.json",
      [](std::string_view value, bool) { return std::string(value); });
  fs::create_directories(dir / "program");
  {
    // The inner block closes the stream, so the file is fully written before make_server() runs.
    std::ofstream ca(dir / "program" / "central-ca.pem");
    ca << authority_tls.certificate("127.0.0.1");
  }
  // The authority's origin points at a port where nothing listens. A call that passes the gate
  // therefore ends in a 503 about the authority, which is easy to tell from a refusal by the gate.
  const Value profile = center_profile(
      {{"loopbackOnly", true},
       {"nativeMediaBridge", true},
       {"authorityOrigin", "https://127.0.0.1:" + std::to_string(zivora::testing::unused_port())},
       {"tlsSpkiSha256DER", authority_tls.pin()},
       {"tlsCaFile", "central-ca.pem"},
       {"authorityPublicKey",
        {{"alg", "Ed25519"},
         {"key_id", "central-qa"},
         {"public_key", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}}},
       {"scope",
        {{"business_id", "qa-negocio"},
         {"branch_id", "qa-sucursal"},
         {"center_id", "qa-centro"}}}});
  zivora::sessions::StoreOptions options;
  options.center_profile = profile;
  // The profile names the CA file without a folder; this is the folder it was written to above.
  options.program_folder = dir / "program";
  const auto server = zivora::table_server::make_server(config, std::move(options));
  StartedServices started;
  zivora::table_server::open_transmission_local(config, *server, started);
  ASSERT_TRUE(started.transmission_local);
  // The plain HTTP calls below need the main listener running.
  server->main->start();
  zivora::sessions::Store& store = *server->store;
  const std::string plain = "http://127.0.0.1:" + std::to_string(server->main->port());
  const std::string secure = store.transmission_address.get();
  const std::string certificate = *store.table_center_link->tls().public_certificate();
  // A grant for one hour, sent as the bearer token in the calls below.
  const std::string token =
      store.broadcast->issue(Value{{"hours", 1}}).at("token").get<std::string>();

  using Answer = std::pair<int, std::string>;
  const Answer https_required{403, "La transmisión central requiere HTTPS"};
  EXPECT_EQ(center_call(plain, "POST", "central-challenge", token), https_required);
  EXPECT_EQ(center_call(plain, "POST", "central-channel", token), https_required);
  EXPECT_EQ(center_call(plain, "GET", "state", token), https_required);
  EXPECT_EQ(center_call(plain, "GET", "frame.jpg", token), https_required);
  // An unknown route gets the same refusal instead of a 404, so over plain HTTP the gate answers
  // before the route is looked up.
  EXPECT_EQ(center_call(plain, "GET", "no-such-route", token), https_required);
  // The grant comes first, the connection after it.
  EXPECT_EQ(center_call(plain, "GET", "state", "").first, 401);
  // Outside the gate: the table's HTTPS details and the binding routes.
  EXPECT_EQ(center_call(plain, "GET", "tls-info", "").first, 200);
  // These two answers are the binding routes' own, not the HTTPS refusal, which shows that the
  // call got past the gate.
  EXPECT_EQ(center_call(plain, "GET", "central-x/central-identity", token),
            Answer(403, zivora::center_bridge::kBindingRefusal));
  EXPECT_EQ(center_call(plain, "GET", "central-x/central-map-proof", token),
            Answer(404, "Operación de vínculo no disponible"));

  const Answer no_authority{503, "No se puede conectar con la autoridad aprobada"};
  // The same call that plain HTTP refused now gets as far as the authority, and fails there
  // because nobody listens.
  EXPECT_EQ(center_call(secure, "POST", "central-challenge", token, certificate), no_authority);
  // A page's origin passes only as the listener's own, scheme included.
  const Answer foreign{403, "Origen no permitido"};
  const std::string plain_host = plain.substr(plain.find("://") + 3);
  const std::string secure_host = secure.substr(secure.find("://") + 3);
  // A matching origin leaves the listener's usual answer in place. The second row gets the origin
  // refusal and not the HTTPS one, so the origin is checked first. The last row differs from the
  // secure listener only in its port.
  const struct {
    std::string listener;
    std::string page;
    Answer answer;
  } origins[] = {
      {plain, "http://" + plain_host, https_required},  {plain, "https://" + plain_host, foreign},
      {secure, "https://" + secure_host, no_authority}, {secure, "http://" + secure_host, foreign},
      {secure, "https://" + plain_host, foreign},
  };
  for (const auto& c : origins) {
    EXPECT_EQ(center_call(c.listener, "POST", "central-challenge", token,
                          c.listener == secure ? certificate : "", c.page),
              c.answer)
        << c.listener << " " << c.page;
  }
  // The same gate applies to a GET over HTTPS, and the next line shows that the grant is still
  // asked for before the authority matters.
  EXPECT_EQ(center_call(secure, "GET", "state", token, certificate), no_authority);
  EXPECT_EQ(center_call(secure, "GET", "state", "", certificate).first, 401);

  zivora::table_server::shutdown(started, *server);
  zivora::table_server::retire(*server, 5s);
}

TEST(SecureListenersTest, OnlyATrueLoopbackOnlyOfALinkOpensTheLoopbackListener) {
  // A missing key, false, the number 1, the text "true" and an empty profile: only the boolean
  // true may select the loopback listener, so values that merely look true must not.
  const std::vector<Value> profiles = {center_profile({}),
                                       center_profile({{"loopbackOnly", false}}),
                                       center_profile({{"loopbackOnly", 1}}),
                                       center_profile({{"loopbackOnly", "true"}}), Value::object()};
  for (const Value& profile : profiles) {
    // A fresh folder for each profile, so that no server finds the data of the one before.
    TempDir dir;
    const Value config = config_in(dir);
    const auto server = server_with(config, profile);
    StartedServices started;
    zivora::table_server::open_transmission_local(config, *server, started);
    EXPECT_FALSE(started.transmission_local) << profile.dump();
    // Without the listener no address may be published either, or a client would be sent to a port
    // that nobody serves.
    EXPECT_EQ(server->store->transmission_address.get(), "") << profile.dump();
    zivora::table_server::retire(*server, 5s);
  }
}

// The managed LAN in a network of the test's own: a virtual cable whose
// table end holds 192.168.77.2, the way out of the namespace.
TEST(SecureListenersTest, TheManagedLanServesTheLinksHttpsOnItsAddress) {
  // The body hands its result back as an int, so each step that fails returns its own number
  // instead of using EXPECT. The number shown by the last check tells which step it was.
  const int status = zivora::testing::in_private_network([]() -> int {
    try {
      if (!zivora::testing::build_camera_cable("192.168.77.2", "192.168.77.3") ||
          zivora::platform::run({"ip", "route", "add", "default", "dev", "eth0"}, 10s).exit_code !=
              0)
        return zivora::testing::kNoPrivateNetwork;
      TempDir dir;
      Value config = config_in(dir);
      // Asks for the managed LAN; the profile below leaves out loopbackOnly, so the loopback
      // listener must stay closed.
      config["desktopManagedNetwork"] = true;
      const auto server = server_with(config, center_profile({}));
      zivora::sessions::Store& store = *server->store;
      StartedServices started;
      zivora::table_server::open_transmission_local(config, *server, started);
      zivora::table_server::open_lan_listeners(config, *server, started);
      // Exactly one of the two listeners may exist: the LAN one and not the loopback one.
      if (started.transmission_local || !started.transmission_lan) return 2;
      // The LAN listener binds once it has detected the address, so the published origin may
      // appear some time after the call returns. Only its start is compared, since the port is
      // chosen at run time.
      if (!zivora::testing::eventually([&] {
            return store.transmission_address.get().starts_with("https://192.168.77.2:");
          }))
        return 3;
      const auto certificate = store.table_center_link->tls().public_certificate();
      // Uses the published address itself, so the address, the port and the certificate are
      // checked by one request.
      if (!certificate || secure_status(store.transmission_address.get(), *certificate) != 200)
        return 4;
      server->main->start();
      zivora::table_server::shutdown(started, *server);
      // The orderly stop has to withdraw the address, not only close the port.
      if (store.transmission_address.get() != "") return 5;
      zivora::table_server::retire(*server, 5s);
      return 0;
    } catch (const std::exception& error) {
      // The number 6 alone would not say what was thrown, so the text goes to stderr.
      std::cerr << error.what() << std::endl;
      return 6;
    }
  });
  // A machine that does not allow the namespace or the cable skips the test; any other nonzero
  // status is a failure.
  if (status == zivora::testing::kNoPrivateNetwork) GTEST_SKIP() << "no private network here";
  EXPECT_EQ(status, 0);
}

}  // namespace
