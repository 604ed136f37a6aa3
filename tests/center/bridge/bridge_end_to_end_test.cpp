// The media bridge between real programs: the central stand-in on the port
// the bridge flavour's profile names, a table of that flavour and a Center
// of that flavour (KorvaneZivoraZ9Q-qa-bridge), with a stand-in table PC as
// the account's second table. The Center logs in, enrols both tables and
// registers itself; then video travels over the bridge, and a second Center
// device of the account, paired with the table under a code of its own,
// meets the table's refusals over its HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/json.h"
#include "contract/center_protect/center_protect.h"
#include "contract/identity/installation_identity.h"
#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/clock.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "e2e/build_service.h"
#include "e2e/table_process.h"
#include "support/center_control.h"
#include "support/central/standin_process.h"
#include "support/central_table.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "transmission/authority/center_driver.h"

namespace zivora::transmission_bridge {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::CentralStandIn;
using testing::CentralTable;
using testing::eventually;
using testing::Reply;
using testing::TableProcess;
using namespace std::chrono_literals;

// Has to match the program's own output. By the time the line appears, center.json holds the
// control value that BridgeCenter reads.
constexpr const char* kReady = "Centro local listo; no se inició ninguna transmisión pública.";
constexpr const char* kTable = "qa-mesa-1";
const std::string kBase = "/api/v1/obs-local/";
const Value kScope = {
    {"business_id", "qa-negocio"}, {"branch_id", "qa-sucursal"}, {"center_id", "qa-centro"}};

// The stand-in tables read the contract schema of the source tree.
const bool settled = (program::settle_program("", false), true);

// Takes what follows the last colon, since the scheme has one too: an origin ending in ":8443"
// gives 8443. The origin must name its port; without one stoi would throw.
std::uint16_t authority_port() {
  const std::string origin = CentralStandIn::anchors().at("authorityOrigin").get<std::string>();
  return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

// The Center of the bridge flavour run as the service "center".
class BridgeCenter {
 public:
  // Starts the program in the member initialisers and leaves control_ empty if the ready line does
  // not come, which ready() then reports.
  BridgeCenter(const fs::path& data, std::uint16_t port)
      : data_(data),
        port_(port),
        service_(ZIVORA_QA_BRIDGE_PROGRAM,
                 {"--service", "center", "--data-dir", data.string(), "--port",
                  std::to_string(port), "--no-browser"},
                 {}) {
    // The control value is stored protected; the flag true turns it back into the form the
    // requests carry.
    if (service_.wait_for_line(kReady))
      control_ = center_protect::protect(saved().at("control").get<std::string>(), true);
  }
  ~BridgeCenter() {
    // service_ is still alive in the destructor's body, so the program is asked to quit before its
    // Service object goes. Without a control value there is no way to ask.
    if (!control_.empty()) call("POST", "/api/quit");
  }

  bool ready() const { return !control_.empty(); }
  std::string log() const { return service_.out() + service_.err(); }
  // Read again at each call, so it shows what the Center has written by now.
  Value saved() const { return Value::parse(read_file_bytes(data_ / "center.json")); }
  // The enrolled table's source record.
  Value source(const std::string& table) const {
    // Named so that it lives through the loop; iterating over saved().at("sources") directly could
    // leave the range inside a destroyed temporary.
    const Value data = saved();
    for (const Value& row : data.at("sources"))
      if (row.value("centralTableId", "") == table) return row;
    // Null, which the caller tests with is_object().
    return Value();
  }

  Reply call(const std::string& method, const std::string& path, const Value& body = Value()) {
    http::ClientRequest request = testing::center_control_request(
        method, "http://127.0.0.1:" + std::to_string(port_) + path, control_, body);
    // Has to cover enroll and complete, where the Center talks to a table or the authority before
    // it answers.
    request.timeout = 60s;
    return testing::fetch_reply(request);
  }
  Reply authority(const std::string& action, const Value& body = Value()) {
    return call("POST", "/api/authority/" + action, body);
  }

 private:
  fs::path data_;
  std::uint16_t port_;
  testing::Service service_;
  std::string control_;
};

// The Center's buffer copy of one table: <session>/<24 hex>.webm files.
std::vector<fs::path> chunk_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  // With the error code, a folder that does not exist yet gives an empty list instead of an
  // exception, so the caller can poll. Files whose stem is not 24 characters long are passed over.
  for (const auto& entry : fs::recursive_directory_iterator(folder, error))
    if (entry.is_regular_file() && entry.path().extension() == ".webm" &&
        entry.path().stem().string().size() == 24)
      files.push_back(entry.path());
  return files;
}

// Starts the programs and plays the second Center device through driver_. A proven call takes two
// requests: prove fetches a challenge from the table and answers it, then open, post_on or a read
// with read_headers carries that proof. Before the first open the test must have filled in
// certificate_, table_key_, the driver's two grants, its table_audience and its binding_reference.
class BridgeEndToEnd : public ::testing::Test {
 protected:
  // A one-use code of the table that allows its central mapping.
  std::string table_code() {
    const Reply issued =
        table_.admin("POST", "/api/v1/desktop/obs-codes",
                     {{"hours", 1}, {"centerRecording", true}, {"centralMapping", true}});
    // EXPECT, because a gtest ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(issued.status, 200) << issued.body;
    return issued.json().value("code", "");
  }

  // One call to the table's obs-local `relative` route over its HTTPS.
  Reply secure(const std::string& method, const std::string& relative, http::Headers headers,
               const std::string& body = {}) const {
    http::ClientRequest request;
    request.method = method;
    request.url = "https://127.0.0.1:" + std::to_string(tls_port_) + kBase + relative;
    // The table's own certificate, fetched over plain HTTP at the start of the test, is what the
    // connection is checked against.
    request.ca_pem = certificate_;
    request.headers = std::move(headers);
    request.body = body;
    return testing::fetch_reply(request);
  }

  // X-Zivora-Proof of `method` on `relative` with `body` for `context` (an
  // open request or a channel context), over a challenge of the table.
  std::string prove(authority::CenterDriver& driver, const std::string& token,
                    const std::string& method, const std::string& relative,
                    const std::optional<Value>& body, const Value& context,
                    const Value& bound = Value::object()) {
    // The proof names the full path, the same that secure puts in the URL.
    const std::string target = kBase + relative;
    Value request = driver.challenge_request(context, target);
    request["method"] = method;
    // The digest is over the canonical form, so the body must be sent as
    // contract::canonical(body), as open and post_on do; another spelling of the same JSON would
    // have another digest. A request without a body uses the digest of the empty string.
    request["body_sha256"] = contract::digest(body ? contract::canonical(*body) : "");
    // Null for reads and for bodies without an operation_id, such as those of control and prepare
    // below.
    request["operation_id"] =
        body && body->contains("operation_id") ? body->at("operation_id") : Value();
    // Asking for a challenge takes the bearer token but no proof.
    const Reply challenge = secure("POST", "central-challenge",
                                   {{"Authorization", "Bearer " + token},
                                    {"Content-Type", "application/json"},
                                    {"X-Zivora-Center", "1"}},
                                   request.dump());
    EXPECT_EQ(challenge.status, 200) << challenge.body;
    // Repeats what the challenge was asked for, so that proof and challenge name the same request.
    const Value fields = {{"method", method},
                          {"body_sha256", request.at("body_sha256")},
                          {"operation_id", request.at("operation_id")}};
    return contract::b64(
        contract::canonical(driver.proof(context, challenge.json(), target, bound, fields)));
  }

  // The operation, instance and session ids are new in each body, so two bodies are two
  // operations; sending one body again repeats its operation.
  Value open_body(const authority::CenterDriver& driver, const std::string& action) const {
    return {{"parent", driver.parent},
            {"access", driver.access},
            {"operation_id", contract::uid()},
            {"instance_id", "execution-" + contract::uid()},
            {"session_id", "session-" + contract::uid()},
            {"action", action}};
  }

  // Opens a channel; the answer and, when it is an acknowledgment, its
  // payload checked against the table's device key.
  std::pair<Reply, Value> open(authority::CenterDriver& driver, const std::string& token,
                               const Value& body) {
    // There is no channel yet, so the body serves twice: as what is hashed and as the context of
    // the proof. The content-type is bound into the proof and has to equal the header sent.
    const Reply answer =
        secure("POST", "central-channel",
               {{"Authorization", "Bearer " + token},
                {"Content-Type", "application/json"},
                {"X-Zivora-Center", "1"},
                {"X-Zivora-Proof", prove(driver, token, "POST", "central-channel", body, body,
                                         {{"content-type", "application/json"}})}},
               contract::canonical(body));
    // A refusal is handed back with a null payload, for the caller to read its status and error.
    if (answer.status != 200) return {answer, Value()};
    // Needs table_key_, the device key the Center stored at enrolment, so the acknowledgment is
    // tied to the table's own signature and not to the TLS connection alone.
    return {answer,
            contract::verify(answer.json().at("ack"), table_key_, "zivora.private-channel-ack.v1")};
  }

  // The headers of a GET of `relative` on the channel of `ack`.
  http::Headers read_headers(authority::CenterDriver& driver, const std::string& token,
                             const Value& ack, const std::string& relative) {
    const Value& context = ack.at("context");
    // These headers serve one request, because the table consumes the proof's nonce. With no body
    // to describe, no content-type is bound; reads carry X-Zivora-Micro, which post_on leaves out.
    return {{"Authorization", "Bearer " + token},
            {"X-Zivora-Center", "1"},
            {"X-Zivora-Channel", context.at("channel_id")},
            {"X-Zivora-Micro", contract::b64(contract::canonical(driver.micro(context)))},
            {"X-Zivora-Proof", prove(driver, token, "GET", relative, std::nullopt, context)}};
  }

  // POST `relative` with `body` on the channel of `ack`.
  Reply post_on(authority::CenterDriver& driver, const std::string& token, const Value& ack,
                const std::string& relative, const Value& body) {
    // Where open proves over its own body, later posts prove over the context the table
    // acknowledged.
    const Value& context = ack.at("context");
    return secure("POST", relative,
                  {{"Authorization", "Bearer " + token},
                   {"Content-Type", "application/json"},
                   {"X-Zivora-Center", "1"},
                   {"X-Zivora-Channel", context.at("channel_id")},
                   {"X-Zivora-Proof", prove(driver, token, "POST", relative, body, context,
                                            {{"content-type", "application/json"}})}},
                  contract::canonical(body));
  }

  // Registers the driver's device as a Center of the account, with an owner
  // session of its own: its control grant and its output grant.
  void register_driver() {
    // Both clients speak for the same device and differ in the key they hold: the control key for
    // registering the Center, the output key for the output.
    const auto client = [&](std::shared_ptr<const contract::Key> key) {
      return std::make_unique<authority::CentralClient>(
          stand_.origin(), CentralStandIn::ca_file(), CentralStandIn::pin(),
          CentralStandIn::authority_public(), driver_.device_id, std::move(key));
    };
    const auto control = client(driver_.control_key);
    const Value login = control->request(
        "POST", "/qa/login", Value{{"email", "dueno@qa.korvane.test"}, {"password", "x"}});
    // The owner's session is not tied to the client that logged in; the output client uses it as
    // well.
    const authority::OwnerSession owner{login.at("token").get<std::string>(),
                                        login.at("csrf").get<std::string>()};
    // The parent grant names the tables bound at this moment, so the time of the call decides what
    // it covers.
    driver_.parent = control
                         ->owner_call("POST", "/centers/register",
                                      Value{{"scope", kScope},
                                            {"host_device_id", driver_.device_id},
                                            {"center_key", driver_.control_key->public_record()},
                                            {"tls_spki_sha256", std::string(64, 'd')},
                                            {"operation_id", contract::uid()}},
                                      owner)
                         .at("grant");
    // The access grant, which open_body sends next to the parent. It lists qa-mesa-2 although that
    // table is not yet enrolled when the test calls this.
    driver_.access = client(driver_.output_key)
                         ->owner_call("POST", "/outputs",
                                      Value{{"scope", kScope},
                                            {"host_device_id", driver_.device_id},
                                            {"output_id", "output-prueba"},
                                            {"output_key", driver_.output_key->public_record()},
                                            {"table_ids", Value::array({kTable, "qa-mesa-2"})},
                                            {"operation_id", contract::uid()}},
                                      owner)
                         .at("grant");
  }

  // The table's device key lives in a key folder of the test's own, which
  // the table inherits.
  testing::TempDir keys_;
  // Must come before table_: a process takes its environment when it starts.
  testing::ScopedEnv key_folder_{"XDG_DATA_HOME", keys_.path().string()};
  testing::TempDir folder_;
  // On the port the bridge flavour expects rather than a free one, so two of these tests side by
  // side on one machine would contend for it.
  CentralStandIn stand_{authority_port()};
  // Chosen before table_, which gets it in its configuration.
  const std::uint16_t tls_port_ = testing::unused_port();
  TableProcess table_{Value{{"transmissionTlsPort", tls_port_}}, ZIVORA_QA_BRIDGE_PROGRAM};
  // Empty until the test has read tls-info; secure depends on it.
  std::string certificate_;
  // Set from the Center's source record after enrolment; open verifies acknowledgments with it.
  Value table_key_;
  // Audience and binding start empty because they are known only once the first table is enrolled.
  authority::CenterDriver driver_{stand_, kScope, "", Value()};
};

// One long test, since its parts build on each other: enrolment leaves the bindings and keys, the
// driver gets its grants midway through it, and the refusals, the permission check and the renewal
// use those grants.
TEST_F(BridgeEndToEnd, CarriesTheTablesVideoToAnEnrolledCenterAndRefusesWhatTheBridgeForbids) {
  // The installer makes the machine key the mapping proofs sign with; the
  // authority knows it for the installation.
  identity::InstallationIdentity installation(table_.data());
  // Works in the data folder of the table process that is already running.
  installation.identity().create("windows");
  // Has to precede the first enrolment, which brings a mapping proof signed with this key.
  stand_.control(
      "/state",
      {{"machine_keys",
        {{installation.installation_id(), installation.identity().describe().at("keyId")}}}});
  const Reply info = table_.table("GET", kBase + "tls-info");
  ASSERT_EQ(info.status, 200) << info.body;
  certificate_ = info.json().at("certificate").get<std::string>();
  fs::create_directories(folder_.path() / "mesa-2");
  CentralTable second(folder_.path() / "mesa-2", stand_.origin(),
                      CentralStandIn::authority_public());
  const fs::path data = folder_.path() / "centro";
  BridgeCenter center(data, testing::unused_port());
  ASSERT_TRUE(center.ready()) << center.log();

  {
    SCOPED_TRACE("enrolment");
    const Reply login =
        center.authority("login", {{"email", "dueno@qa.korvane.test"}, {"password", "x"}});
    ASSERT_EQ(login.status, 200) << login.body;
    const Reply first =
        center.authority("enroll", {{"tableId", kTable},
                                    {"name", "Mesa 1"},
                                    {"address", "127.0.0.1:" + std::to_string(table_.port())},
                                    {"code", table_code()}});
    ASSERT_EQ(first.status, 200) << first.body << center.log();
    // A second Center device of the account, registered while the
    // authority grants no recording control and only the first table is
    // bound: the client that meets the table's refusals below. Registered
    // before the Center, so that the table's first checkpoint already lists
    // its grants.
    stand_.control("/drop-permission", {{"permission", "broadcast.replay.control"}});
    // Runs while the permission is dropped, so driver_.parent lacks broadcast.replay.control; the
    // recording part below depends on that.
    register_driver();
    // Back to the full set before the Center registers itself, and for the renewal at the end.
    stand_.control("/state", {{"dropped_permissions", Value::array()}});
    const Reply both = center.authority("enroll", {{"tableId", "qa-mesa-2"},
                                                   {"name", "Mesa 2"},
                                                   {"address", second.base()},
                                                   {"code", second.new_code()}});
    ASSERT_EQ(both.status, 200) << both.body;
    // Comes after both enrolments, so that the Center registers itself with both tables in place.
    const Reply completed = center.authority("complete");
    ASSERT_EQ(completed.status, 200) << completed.body << center.log();
  }
  // Taken from center.json after complete, when it holds the binding, key and token used below.
  const Value row = center.source(kTable);
  ASSERT_TRUE(row.is_object());
  table_key_ = row.at("centralDeviceKey");
  const std::string id = row.at("id").get<std::string>();
  // Stored protected like the control value; the bearer header needs it turned back.
  const std::string center_token =
      center_protect::protect(row.at("token").get<std::string>(), true);

  {
    SCOPED_TRACE("video over the bridge");
    // The table serves the Center's token nothing over plain HTTP: what
    // arrives below came through the bridge.
    const Reply plain =
        table_.table("GET", kBase + "frame.jpg", {{"Authorization", "Bearer " + center_token}});
    EXPECT_EQ(plain.status, 403);
    EXPECT_EQ(plain.error(), "La transmisión central requiere HTTPS");

    // Declared outside the poll so that the last reply can be printed on failure. The Center may
    // need several tries before the bridge carries a frame.
    Reply frame;
    EXPECT_TRUE(eventually(
        [&] { return (frame = center.call("GET", "/media/" + id + "/frame.jpg")).status == 200; },
        30s))
        << frame.status << frame.body << center.log();
    // FF D8 is how a JPEG begins.
    EXPECT_TRUE(frame.body.starts_with("\xFF\xD8"));

    Reply playlist;
    EXPECT_TRUE(eventually(
        [&] {
          playlist = center.call("GET", "/media/" + id + "/live/live.m3u8");
          // An answer of 200 may still list no segment, so the poll goes on until one is named.
          return playlist.status == 200 && playlist.body.find("part-") != std::string::npos;
        },
        30s))
        << playlist.status << playlist.body;
    std::smatch part;
    if (std::regex_search(playlist.body, part, std::regex(R"(part-\d{10,14}\.ts)"))) {
      const Reply segment = center.call("GET", "/media/" + id + "/live/" + part.str());
      ASSERT_EQ(segment.status, 200) << segment.body;
      ASSERT_FALSE(segment.body.empty());
      // 0x47 is the sync byte at the start of an MPEG-TS packet.
      EXPECT_EQ(segment.body[0], '\x47');
    }

    // The Center's copy of the table's buffer: chunks as the table made them.
    const fs::path copy = data / "buffer-v1" / id;
    // The copy is made in the background under the source's id, so it is waited for.
    EXPECT_TRUE(eventually([&] { return !chunk_files(copy).empty(); }, 40s)) << center.log();
    for (const fs::path& chunk : chunk_files(copy)) {
      const std::string bytes = testing::read_file(chunk);
      // The EBML signature that begins a WebM file, which shows that the copied chunk starts at
      // the head of a file.
      EXPECT_EQ(bytes.substr(0, 4), "\x1A\x45\xDF\xA3") << chunk;
    }
  }

  // The driver has to use the binding as its own parent grant names it, and that grant was issued
  // while this table alone was bound.
  for (const Value& reference : driver_.parent.at("payload").at("table_bindings"))
    if (reference.at("table_id") == kTable) driver_.binding_reference = reference;
  ASSERT_TRUE(driver_.binding_reference.is_object()) << driver_.parent.dump();
  // The Center holds the same revision, so the table has not been bound again since the driver
  // registered.
  EXPECT_EQ(driver_.binding_reference.at("binding_revision"),
            row.at("centralBinding").at("payload").at("revision"));
  // The audience is built from the installation id; with it and the binding reference the driver
  // can prove itself to this table.
  driver_.table_audience = "zivora-mini:" + row.at("centralInstallationId").get<std::string>();
  authority::CenterDriver& driver = driver_;
  const Value server_id = table_.table("GET", kBase + "info").json().at("serverId");
  // A pairing of its own gives the driver a token apart from the Center's. The serverId read from
  // the table's info goes back with the code.
  const Reply paired = table_.table(
      "POST", kBase + "pair", {{"X-Zivora-Center", "1"}, {"Content-Type", "application/json"}},
      Value{{"code", table_code()}, {"serverId", server_id}, {"name", "Cliente de prueba"}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string token = paired.json().at("token").get<std::string>();
  const http::Headers bearer = {{"Authorization", "Bearer " + token}, {"X-Zivora-Center", "1"}};

  {
    SCOPED_TRACE("refusals");
    // A paired token alone does not open this route; without a channel the answer is that of a
    // retired one.
    const Reply unchanneled = secure("GET", "state", bearer);
    EXPECT_EQ(unchanneled.status, 403);
    EXPECT_EQ(unchanneled.error(), "Bridge channel retired");

    Value seventh = open_body(driver, "media.live");
    // Sent without a proof and still answered by the field check, which therefore comes first.
    seventh["extra"] = true;
    http::Headers json_post = bearer;
    json_post.add("Content-Type", "application/json");
    const Reply fields = secure("POST", "central-channel", json_post, seventh.dump());
    EXPECT_EQ(fields.status, 422);
    EXPECT_EQ(fields.error(), "Bridge open fields");

    // Kept for the repeat below, which must send the same operation_id.
    const Value live_body = open_body(driver, "media.live");
    const auto [live_answer, live] = open(driver, token, live_body);
    ASSERT_EQ(live_answer.status, 200) << live_answer.body;
    // Channel and proof are in order; the live channel is what does not take the command.
    const Reply control = post_on(driver, token, live, "control", {{"command", "pause"}});
    EXPECT_EQ(control.status, 403);
    EXPECT_EQ(control.error(), "Bridge control rejected");

    // Sent twice unchanged: the first read consumes the nonce of its proof, so the second is
    // refused with 401.
    const http::Headers once = read_headers(driver, token, live, "state");
    const Reply first_read = secure("GET", "state", once);
    EXPECT_EQ(first_read.status, 200) << first_read.body;
    const Reply replayed = secure("GET", "state", once);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.error(), "Nonce expired or consumed");

    const auto [replay_answer, replay] = open(driver, token, open_body(driver, "media.replay"));
    ASSERT_EQ(replay_answer.status, 200) << replay_answer.body;
    // The action given at opening decides: a media.replay channel gets no live playlist.
    const Reply hls =
        secure("GET", "live/live.m3u8", read_headers(driver, token, replay, "live/live.m3u8"));
    EXPECT_EQ(hls.status, 403);
    EXPECT_EQ(hls.error(), "Live HLS requires a live channel");

    // The same operation again: the same channel, a new proof.
    const auto [again_answer, again] = open(driver, token, live_body);
    ASSERT_EQ(again_answer.status, 200) << again_answer.body;
    // The expiry is unchanged too, so repeating an open does not lengthen the channel's life.
    EXPECT_EQ(again.at("context"), live.at("context"));
    EXPECT_EQ(again.at("expires_at"), live.at("expires_at"));
    EXPECT_NE(again.at("nonce"), live.at("nonce"));

    // A second live open for the grant retires the first channel at once,
    // while the replay channel stays.
    const auto [second_answer, second_live] = open(driver, token, open_body(driver, "media.live"));
    ASSERT_EQ(second_answer.status, 200) << second_answer.body;
    EXPECT_NE(second_live.at("context").at("channel_id"), live.at("context").at("channel_id"));
    // The proof is fresh, so the refusal is about the channel and not about a spent nonce.
    const Reply retired = secure("GET", "state", read_headers(driver, token, live, "state"));
    EXPECT_EQ(retired.status, 403);
    EXPECT_EQ(retired.error(), "Bridge channel retired");
    EXPECT_EQ(secure("GET", "state", read_headers(driver, token, replay, "state")).status, 200);
    EXPECT_EQ(secure("GET", "state", read_headers(driver, token, second_live, "state")).status,
              200);
  }

  {
    SCOPED_TRACE("recording permission");
    EXPECT_EQ(driver.parent.at("payload").at("permissions"),
              Value::array({"broadcast.view", "broadcast.output.read", "broadcast.tables.select",
                            "broadcast.layout.control", "broadcast.devices.manage"}));
    // Another live open under the same grant, which retires second_live; nothing below uses that
    // one.
    const auto [answer, channel] = open(driver, token, open_body(driver, "media.live"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The channel has just been opened and the proof is fresh, so the missing permission is what
    // refuses.
    const Reply prepare = post_on(driver, token, channel, "prepare", Value::object());
    EXPECT_EQ(prepare.status, 403);
    EXPECT_EQ(prepare.error(), "Recording permission required");
  }

  {
    SCOPED_TRACE("renewal");
    // A renewal carries the bindings and permissions of now: the table
    // bound after the registration is named in it.
    authority::CentralClient client(stand_.origin(), CentralStandIn::ca_file(),
                                    CentralStandIn::pin(), CentralStandIn::authority_public(),
                                    driver.device_id, driver.control_key);
    // A new client has taken no security state yet; the checkpoint gives it one before it renews.
    client.checkpoint(kScope, std::make_shared<contract::Clock>());
    // driver.parent goes out as it was registered and is not replaced by the answer.
    const Value renewed = client.renew(driver.parent).at("grant").at("payload");
    EXPECT_EQ(renewed.at("revision"), 2);
    std::set<std::string> tables;
    for (const Value& reference : renewed.at("table_bindings"))
      tables.insert(reference.at("table_id").get<std::string>());
    // The parent named the first table alone; qa-mesa-2 was bound by the later enrolment.
    EXPECT_EQ(tables, (std::set<std::string>{kTable, "qa-mesa-2"}));
    // As many audiences as there are tables in the renewed grant.
    EXPECT_EQ(renewed.at("delegation").at("allowed_audiences").size(), 2u);
    const Value& permissions = renewed.at("permissions");
    // Present again because dropped_permissions was emptied after the registration.
    EXPECT_NE(std::find(permissions.begin(), permissions.end(), "broadcast.replay.control"),
              permissions.end());
  }
}

}  // namespace
}  // namespace zivora::transmission_bridge
