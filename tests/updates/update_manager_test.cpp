// The update manager against the update source stand-in: what the table
// sends, the transport and signature refusals, the retries of a download,
// the remembered failed installer, and an installation requested only once
// the table is idle and withdrawn when nobody takes it.
#include "shared/updates/update_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "platform/file_lock.h"
#include "support/temp_dir.h"
#include "support/updates/standin_process.h"
#include "update_owner.h"

namespace zivora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The reason shown both while a session records and while an interrupted one waits to be
// recovered.
constexpr const char* kRecording =
    "Esperando a que finalice la grabación; una sesión interrumpida debe recuperarse o finalizarse";

// Puts the HTTP status before the message, as in "422 ...", so one comparison checks both.
// Exceptions other than ApiError pass through and fail the test.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const ApiError& error) {
    return std::to_string(error.status()) + " " + error.what();
  }
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  UpdateManagerTest() : owner(dir.path()) {
    installer = dir.path() / "installer.zip";
    // The stream is a temporary, so all 300000 bytes are written and the file closed before any
    // test publishes it.
    std::ofstream(installer, std::ios::binary) << random_bytes(300000);
  }

  updates::UpdateOptions options() const {
    updates::UpdateOptions options;
    options.profile = UpdateStandIn::profile(source.port());
    options.compiled = true;
    // Reports 1 TiB free, so the disk of the machine running the tests cannot decide a download.
    options.free_space = [](const fs::path&) { return std::uintmax_t(1) << 40; };
    options.timings.fetch.retry_pause = 10ms;
    // Long enough for the test that polls every 10 ms to see the message shown between two
    // attempts.
    options.timings.download_pause = 200ms;
    // In seconds. The tests that need an old request sleep 400 ms, which must stay above this
    // value.
    options.timings.dead_request = 0.3;
    return options;
  }

  std::unique_ptr<updates::UpdateManager> manager(updates::UpdateOptions with) {
    return std::make_unique<updates::UpdateManager>(owner, std::move(with));
  }
  std::unique_ptr<updates::UpdateManager> manager() { return manager(options()); }

  // Runs one operation to its end and answers the status after it.
  json::Value run(updates::UpdateManager& updates, const std::string& operation) {
    // launch only starts the work; without join the status could still be that of a running
    // operation.
    updates.launch(operation);
    updates.join();
    return updates.status();
  }

  json::Value stored(const std::string& name) const {
    return json::Value::parse(file_text(owner.updates() / name));
  }

  // The path of a published installer on the stand-in.
  std::string artifact_path(const json::Value& published) const {
    // Cuts off the scheme, host and port by their length, 23 characters for a five-digit port, and
    // leaves the path from its "/" on. Scripts and the request log use that form, so the address
    // must come from this source.
    return published.at("url").get<std::string>().substr(
        ("https://127.0.0.1:" + std::to_string(source.port())).size());
  }

  std::size_t requests_for(const std::string& target) const {
    std::size_t count = 0;
    // The comparison adds 1 or 0. Requests whose answer was broken off count as well, which is how
    // the retries are measured.
    for (const auto& request : source.requests()) count += request.at("target") == target;
    return count;
  }

  // Declared first and so destroyed last: the owner's database, the update folder and the
  // installer all lie inside it.
  TempDir dir;
  TestOwner owner;
  UpdateStandIn source;
  fs::path installer;
};

TEST_F(UpdateManagerTest, AFreshTableOffersTheApprovedSourceAndKeepsIt) {
  auto updates = manager();
  const json::Value status = updates->status();
  EXPECT_EQ(status.at("phase"), "idle");
  EXPECT_EQ(status.at("configured"), true);
  EXPECT_EQ(status.at("version"), "0.17.6");
  EXPECT_EQ(status.at("edition"), "pilot-lan");
  EXPECT_EQ(status.at("manifestUrl"), source.manifest_url());
  EXPECT_EQ(status.at("busyReason"), "");
  EXPECT_EQ(refusal_of([&] {
              updates->configure({{"manifestUrl", "https://127.0.0.1:1/m.json"},
                                  {"channel", "preview"},
                                  {"automatic", false}});
            }),
            "422 Conserva el servidor y canal aprobados para este piloto");
  EXPECT_EQ(refusal_of([&] {
              // Both the number in place of a boolean and the channel name are wrong; the message
              // shows that the boolean is judged first and that 1 does not pass for true.
              updates->configure({{"automatic", 1}, {"channel", "Stable"}});
            }),
            "422 Elige activar o desactivar las actualizaciones automáticas");
  EXPECT_EQ(refusal_of([&] { updates->launch("install"); }),
            "422 Operación de actualización inválida");
  // The owner writes this file only when a configuration is saved, so its absence shows that the
  // refused calls changed nothing.
  EXPECT_FALSE(fs::exists(dir.path() / "config.json"));
}

TEST_F(UpdateManagerTest, AFailedInstallerIsRememberedAcrossASaveAndNotReinstalled) {
  const json::Value published = source.publish(installer, "0.18.0");
  const std::string failed = published.at("sha256");
  // Written before the manager exists, as if an earlier run had left it, because the manager picks
  // up its state when it is made.
  identity::atomic_json(owner.updates() / "status.json",
                        {{"failedInstallerSha256", failed}, {"phase", "error"}});
  auto updates = manager();
  updates->configure(
      {{"manifestUrl", source.manifest_url()}, {"channel", "preview"}, {"automatic", true}});
  // The exact text, with keys in alphabetical order: saving the settings resets phase and message
  // but must carry the failed digest over. Losing it would let the automatic mode fetch the same
  // broken installer again.
  EXPECT_EQ(file_text(owner.updates() / "status.json"),
            R"({"failedInstallerSha256":")" + failed +
                R"(","message":"Servidor de actualizaciones guardado","phase":"idle"})");
  EXPECT_EQ(
      json::Value::parse(file_text(dir.path() / "config.json")).at("updates"),
      json::Value(
          {{"automatic", true}, {"channel", "preview"}, {"manifestUrl", source.manifest_url()}}));

  const json::Value status = run(*updates, "check");
  EXPECT_EQ(status.at("phase"), "available");
  EXPECT_EQ(
      status.at("message"),
      "Este archivo falló antes; se conserva la versión actual. Puedes reintentarlo manualmente.");
  EXPECT_FALSE(updates->automatic_offer_allowed());
  // With automatic updates on and a version available, this tick would normally start the
  // download. The remembered digest holds it back, and the request count below confirms that the
  // installer was not fetched.
  updates->tick();
  updates->join();
  EXPECT_EQ(updates->status().at("phase"), "available");
  EXPECT_EQ(requests_for(artifact_path(published)), 0u);

  // What the check sent.
  const json::Value first = source.requests().at(0);
  EXPECT_EQ(first.at("method"), "GET");
  // A set of pairs, so neither the order of the headers nor additional ones can fail the test.
  std::set<std::pair<std::string, std::string>> headers;
  for (const auto& header : first.at("headers"))
    headers.insert({header[0].get<std::string>(), header[1].get<std::string>()});
  for (const auto& expected :
       std::vector<std::pair<std::string, std::string>>{{"User-Agent", "KorvaneZivoraZ9Q/0.17.6"},
                                                        {"Accept-Encoding", "identity"},
                                                        {"Cache-Control", "no-cache"},
                                                        {"Pragma", "no-cache"}})
    EXPECT_TRUE(headers.contains(expected)) << expected.first;
}

TEST_F(UpdateManagerTest, TransportAndSignatureRefusalsEndInTheirCodes) {
  updates::UpdateOptions with = options();
  // Half of the 4 s that the silent server sleeps in the last case, so each of its answers comes
  // too late.
  with.timings.fetch.step = 2s;
  // One manager serves all the cases, so its trusted state carries over from one to the next and
  // their order matters.
  auto updates = manager(with);
  const std::string manifest = updates::manifest_path(updates::kTableProduct);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"redirect to another CA's server",
       [&] {
         // The first answer comes from the trusted server and sends the manager to one with a
         // certificate from another authority; the certificate has to be checked again after a
         // redirect.
         source.script(
             manifest,
             json::Value::array(
                 {{{"status", 302},
                   {"location", "https://127.0.0.1:" + std::to_string(source.untrusted_port()) +
                                    "/elsewhere"}}}));
       },
       "UPDATE-TLS-CERT", "certificado"},
      {"four redirects",
       [&] {
         json::Value answers = json::Value::array();
         // Each redirect leads back to the manifest itself, so one check meets the scripted
         // answers one after another.
         for (int i = 0; i < 4; ++i) answers.push_back({{"status", 307}, {"location", manifest}});
         source.script(manifest, answers);
       },
       "UPDATE-VALIDATION", "Demasiadas redirecciones"},
      {"not found",
       [&] {
         source.script(manifest, json::Value::array({{{"status", 404}}}));
       },
       "UPDATE-VALIDATION", "respondió HTTP 404 [UPDATE-VALIDATION]"},
      {"not json",
       [&] {
         source.script(manifest, json::Value::array({{{"body", ""}}}));
       },
       "UPDATE-VALIDATION", "Publicación inválida"},
      {"stranger's signature",
       [&] {
         // A well-formed publication that arrives over a good connection; nothing but the signing
         // key is wrong.
         source.publish(installer, "0.18.0", {{"signer", "stranger"}});
       },
       "UPDATE-VALIDATION", "La firma de la actualización no es válida"},
      {"older publication",
       [&] {
         source.publish(installer, "0.18.0", {{"sequence", 5}});
         // This check accepts sequence 5 and raises the floor. The next publication has a higher
         // version but sequence 4 and is refused, because the sequence decides and not the
         // version.
         run(*updates, "check");
         source.publish(installer, "0.18.1", {{"sequence", 4}});
       },
       "UPDATE-VALIDATION", "Se rechazó una publicación anterior o reemplazada"},
      // Last: the stand-in's answers stay asleep for a while after it.
      {"a server that falls silent, three times",
       [&] {
         json::Value answers = json::Value::array();
         // One answer for each attempt; with fewer, a later attempt would get a normal answer and
         // the check would not end in a timeout.
         for (int i = 0; i < 3; ++i) answers.push_back({{"slowMs", 4000}, {"body", "{}"}});
         source.script(manifest, answers);
       },
       "UPDATE-TIMEOUT", "no respondió a tiempo"},
  };
  for (const Case& c : cases) {
    c.prepare();
    const json::Value status = run(*updates, "check");
    EXPECT_EQ(status.at("phase"), "error") << c.name;
    EXPECT_EQ(status.at("errorCode"), c.code) << c.name;
    EXPECT_EQ(status.at("errorStage"), "check") << c.name;
    // Only a part is compared, since the full message also holds other words and the error code in
    // brackets.
    EXPECT_NE(status.at("message").get<std::string>().find(c.message_part), std::string::npos)
        << c.name << ": " << status.at("message");
  }
  // The untrusted server's handshake failed: nothing was asked of it.
  EXPECT_EQ(requests_for("/elsewhere"), 0u);
  // The rollback floor stayed with the newer publication.
  EXPECT_EQ(stored("trusted-state.json").at("sequence"), 5);
}

TEST_F(UpdateManagerTest, AnInstallerCutShortIsTriedThreeTimes) {
  const json::Value published = source.publish(installer, "0.18.0");
  const std::string artifact = artifact_path(published);
  auto updates = manager();
  EXPECT_EQ(run(*updates, "check").at("phase"), "available");
  // Each answer stops 1000 bytes short of the announced length, once for every attempt the manager
  // makes.
  source.script(artifact, json::Value::array(
                              {{{"missing", 1000}}, {{"missing", 1000}}, {{"missing", 1000}}}));
  // Not run(), because the retry messages exist only while the download is going on and have to be
  // collected as they pass.
  updates->launch("download");
  std::set<std::string> messages;
  while (updates->status().at("phase") == "downloading") {
    messages.insert(updates->status().at("message").get<std::string>());
    std::this_thread::sleep_for(10ms);
  }
  updates->join();
  EXPECT_TRUE(messages.contains("La conexión se interrumpió. Reintentando descarga (2/3)…"));
  EXPECT_TRUE(messages.contains("La conexión se interrumpió. Reintentando descarga (3/3)…"));
  const json::Value status = updates->status();
  EXPECT_EQ(status.at("errorCode"), "UPDATE-CONNECTION");
  EXPECT_EQ(status.at("errorStage"), "download");
  EXPECT_EQ(requests_for(artifact), 3u);
  // The unfinished file is removed after the last attempt, so nothing incomplete stays under the
  // digest's name.
  EXPECT_FALSE(
      fs::exists(owner.updates() / (published.at("sha256").get<std::string>() + ".partial")));

  // A body longer than announced is refused at once, without a retry.
  source.script(artifact, json::Value::array({{{"extra", 10}}}));
  const json::Value longer = run(*updates, "download");
  EXPECT_NE(
      longer.at("message").get<std::string>().find("Descarga demasiado grande o demasiado lenta"),
      std::string::npos);
  // Three attempts before and a single one now: too many bytes is no connection fault, so trying
  // again is not worthwhile.
  EXPECT_EQ(requests_for(artifact), 4u);

  // The scripted answers are used up and the source sends the real installer; a failed download
  // can be started again without a new check.
  const json::Value done = run(*updates, "download");
  EXPECT_EQ(done.at("phase"), "ready");
  EXPECT_EQ(done.at("downloaded"), published.at("size"));
  // The finished file is named after its digest and must equal the published one byte for byte.
  EXPECT_EQ(file_text(owner.updates() / (published.at("sha256").get<std::string>() + ".exe")),
            file_text(installer));
}

TEST_F(UpdateManagerTest, TheInstallationWaitsForTheRecordingAndIsWithdrawnWhenNobodyTakesIt) {
  source.publish(installer, "0.18.0");
  auto updates = manager();
  updates->configure(
      {{"manifestUrl", source.manifest_url()}, {"channel", "preview"}, {"automatic", true}});
  // A recording holds back only the installation; the check and the download below still run.
  owner.set_session("recording");
  EXPECT_EQ(run(*updates, "check").at("phase"), "available");
  updates->tick();  // the automatic download
  updates->join();
  EXPECT_EQ(updates->status().at("phase"), "ready");
  updates->tick();  // the automatic installation, which waits
  json::Value status = updates->status();
  EXPECT_EQ(status.at("phase"), "waiting");
  EXPECT_EQ(status.at("message"),
            "La actualización se instalará cuando no haya grabaciones ni exportaciones activas");
  EXPECT_EQ(status.at("busyReason"), kRecording);
  // Another tick during the recording changes nothing: no request may be on disk before the table
  // is idle.
  updates->tick();
  EXPECT_FALSE(fs::exists(owner.updates() / "installing.json"));

  owner.set_session("closed");
  // The session is closed, so the waiting installation goes ahead on this tick without a new order
  // from the user.
  updates->tick();
  status = updates->status();
  EXPECT_EQ(status.at("phase"), "installing");
  EXPECT_EQ(status.at("message"),
            "Preparando instalación; la pantalla se abrirá de nuevo al terminar");
  const json::Value installing = stored("installing.json");
  // Exactly the three fields checked below, so a new one has to be added to this test.
  EXPECT_EQ(installing.size(), 3u);
  EXPECT_TRUE(installing.at("requestedAt").is_number());
  // The request's own identity, by which its job is found again.
  EXPECT_TRUE(
      std::regex_match(installing.at("requestId").get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(installing.at("version"), "0.18.0");
  // The request carries the whole stored manifest and not just a version number.
  EXPECT_EQ(stored("request.json"), json::Value({{"manifest", stored("manifest.json")}}));
  EXPECT_TRUE(owner.pending);
  // Status 409 rather than 422: the operation itself is valid but clashes with the installation
  // under way.
  EXPECT_EQ(refusal_of([&] { updates->launch("check"); }), "409 La instalación ya está programada");

  // Nobody took the request: once it is old enough, it is withdrawn.
  std::this_thread::sleep_for(400ms);
  updates->tick();
  EXPECT_FALSE(owner.pending);
  EXPECT_FALSE(fs::exists(owner.updates() / "installing.json"));
  // Both files go, so whoever comes late finds no request to carry out.
  EXPECT_FALSE(fs::exists(owner.updates() / "request.json"));
  status = updates->status();
  EXPECT_EQ(status.at("phase"), "error");
  EXPECT_EQ(status.at("errorStage"), "prepare");
  // Remembering the version keeps the next automatic tick from requesting it again, which would
  // repeat the withdrawal without end.
  EXPECT_EQ(status.at("autoCancelledVersion"), "0.18.0");
  // The version withdrawn is not requested again on its own.
  updates->tick();
  EXPECT_EQ(updates->status().at("phase"), "error");
}

TEST_F(UpdateManagerTest, ARequestAHostHoldsIsNotWithdrawn) {
  source.publish(installer, "0.18.0");
  auto updates = manager();
  // From a fresh start, apply goes through check, download and request in a single operation.
  EXPECT_EQ(run(*updates, "apply").at("phase"), "installing");
  // The test takes the desktop host's lock itself. While it is held, a request older than the
  // limit counts as being worked on and has to stay.
  platform::FileLock host(dir.path() / "data" / "desktop-host.lock");
  ASSERT_TRUE(host.try_lock());
  std::this_thread::sleep_for(400ms);
  updates->tick();
  EXPECT_TRUE(owner.pending);
  EXPECT_TRUE(fs::exists(owner.updates() / "request.json"));

  // The worker took it and left its own record: the flag goes, the file
  // stays for the desktop's notice.
  fs::remove(owner.updates() / "request.json");
  // Without the lock nobody is working on the installation any more, so the next tick reports it
  // as interrupted.
  host.unlock();
  updates->tick();
  EXPECT_FALSE(owner.pending);
  EXPECT_TRUE(fs::exists(owner.updates() / "installing.json"));
  EXPECT_EQ(updates->status().at("message"), updates::kUpdateInterrupted);
  // A restarted manager finds the installation still pending.
  updates.reset();
  // The old manager is destroyed first, so two never share the folder. The flag was cleared above;
  // only the new manager, finding installing.json, can have set it again.
  updates = manager();
  EXPECT_TRUE(owner.pending);
}

TEST_F(UpdateManagerTest, AnInterruptedDownloadIsForgottenAtStart) {
  // The state a process leaves behind when it ends in the middle of a download.
  identity::atomic_json(owner.updates() / "status.json",
                        {{"phase", "downloading"}, {"availableVersion", "0.18.0"}});
  auto updates = manager();
  // The whole file is compared: the version once offered is gone too, so a new check has to find
  // it again.
  EXPECT_EQ(stored("status.json"),
            json::Value(
                {{"message", "Se interrumpió la descarga; puedes reintentar"}, {"phase", "idle"}}));
}

// Each step adds a reason without removing the earlier ones, so every answer shows which one wins:
// the broadcast over the recording, and the recording over the clip export.
TEST_F(UpdateManagerTest, BusyReasonsInTheirOrder) {
  auto updates = manager();
  owner.set_clip("exporting");
  EXPECT_EQ(updates->busy_reason(), "Esperando a que termine la exportación de clips");
  owner.set_session("interrupted");
  EXPECT_EQ(updates->busy_reason(), kRecording);
  // The broadcast is given as a moment on the monotonic clock until which it counts as running,
  // here five seconds ahead.
  owner.broadcast = monotonic_now() + 5;
  EXPECT_EQ(updates->busy_reason(), "Esperando a que termine la transmisión del Centro");
}

}  // namespace
}  // namespace zivora::testing
