// zivora_update_standin --fixtures DIR [--port N]: the publisher's update
// source as tests meet it. HTTPS with the fixtures' leaf; a second HTTPS
// port with a leaf of another CA; a plain-HTTP control port through which
// tests publish signed manifests and their files, script a path's next
// answers and read the requests received. Prints
// {"port","untrustedPort","controlPort"} once bound and ends on SIGTERM.
#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/sha256.h"
#include "contract/identity/base64.h"
#include "shared/updates/installer_package.h"
#include "shared/updates/manifest.h"
#include "shared/updates/update_profile.h"
#include "support/standin_main.h"

namespace {

using namespace zivora;
using json::Value;

// Signs with Ed25519 and returns the signature in base64. The key is the raw private half as the
// fixtures store it, so it is decoded and wrapped in an EVP_PKEY first; a failure throws, which
// control() turns into a 400 answer.
std::string sign(const std::string& private_b64, const std::string& message) {
  const auto raw = identity::decode_strict_base64(private_b64).value();
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An Ed25519 signature is 64 bytes long. The algorithm hashes internally, so the init call below
  // gets no digest and the whole message is signed in a single call.
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (!key || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  return identity::base64_encode(signature);
}

// Takes seconds since the Unix epoch, as unix_now() gives them, with any fraction cut to the
// clock's own tick.
std::string iso(double seconds) {
  return time_text(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds))));
}

// One scripted answer of a path, served in place of its own.
struct Script {
  int status = 200;
  std::string location;
  // Left unset, the published file is served with the scripted status; an empty string instead
  // replaces it with an empty body.
  std::optional<std::string> body;  // else the path's own body
  std::size_t extra = 0;            // bytes sent beyond the body, announced
  std::size_t missing = 0;          // bytes of the body left out, announced
  int slow_ms = 0;                  // pause before each block of 16384 bytes
  bool drop = false;                // close without an answer
};

// Holds the published files, the scripted answers and the request log. handle() serves the update
// client from them, and control() changes or reads them for the tests; both HTTPS servers share
// one instance, so a script or a log entry is common to the two ports.
class Source {
 public:
  Source(const std::filesystem::path& fixtures, std::string host)
      : publisher_(json::parse_strict(read_file_bytes(fixtures / "publisher-key.json"))),
        stranger_(json::parse_strict(read_file_bytes(fixtures / "stranger-key.json"))),
        host_(std::move(host)) {}

  void handle(http::Request& request, http::Response& response) {
    std::optional<Script> script;
    std::string body;
    bool known = false;
    {
      // The lock covers only the log entry and the lookup, and the body is copied out under it.
      // play() runs after its release, because a slow answer would otherwise hold up the other
      // requests and the control port.
      std::lock_guard lock(mutex_);
      Value headers = Value::array();
      for (const auto& [name, value] : request.headers())
        headers.push_back(Value::array({name, value}));
      // Logged before the answer is chosen, so dropped and unknown requests appear in the log too.
      requests_.push_back(
          {{"method", request.method()}, {"target", request.target()}, {"headers", headers}});
      // Scripted answers are used up in order, one for each request. When the queue is empty the
      // path serves its own file again: after a script of one 503, the first request gets the 503
      // and the second the file.
      auto& queue = scripts_[request.path()];
      if (!queue.empty()) {
        script = std::move(queue.front());
        queue.pop_front();
      }
      const auto found = files_.find(request.path());
      if (found != files_.end()) {
        known = true;
        body = found->second;
      }
    }
    Script answer = script.value_or(Script{});
    // Only an unscripted path without a file becomes a 404. A script on such a path keeps its own
    // status, with an empty body unless it brings one.
    if (!script && !known) answer.status = 404;
    if (answer.body) body = *answer.body;
    play(answer, body, response);
  }

  void control(http::Request& request, http::Response& response) {
    try {
      // An empty body counts as an empty object, so /requests can be called without one; /publish
      // then fails on the missing version and answers 400.
      const Value body =
          request.body().empty() ? Value::object() : json::parse_strict(request.body());
      Value answer = Value::object();
      // Held for the whole command, so a client cannot see a new manifest before its installer is
      // in place.
      std::lock_guard lock(mutex_);
      const std::string& path = request.path();
      if (path == "/publish") {
        answer = publish(body);
      } else if (path == "/script") {
        auto& queue = scripts_[body.at("path").get<std::string>()];
        for (const Value& item : body.at("answers")) {
          Script script;
          script.status = item.value("status", 200);
          script.location = item.value("location", std::string());
          if (item.contains("body")) script.body = item["body"].get<std::string>();
          script.extra = item.value("extra", std::size_t(0));
          script.missing = item.value("missing", std::size_t(0));
          script.slow_ms = item.value("slowMs", 0);
          script.drop = item.value("drop", false);
          queue.push_back(std::move(script));
        }
      } else if (path == "/requests") {
        // The log is returned whole and never cleared, so a test that wants only later requests
        // has to skip the ones it has already seen.
        answer = requests_;
      } else {
        return void(response.send(404, {}, ""));
      }
      response.send(200, {{"Content-Type", "application/json"}}, json::answer_text(answer));
    } catch (const std::exception& error) {
      response.send(400, {{"Content-Type", "text/plain"}}, error.what());
    }
  }

 private:
  static void play(const Script& script, std::string body, http::Response& response) {
    // Returning before start() leaves the request without a status or headers.
    if (script.drop) return;
    http::Headers headers{{"Content-Type", "application/octet-stream"}};
    if (!script.location.empty()) headers.add("Location", script.location);
    if (script.extra > 0) body += std::string(script.extra, 'x');
    // The length is taken after the extra bytes are added but before the missing ones are cut. A
    // 100-byte body with extra 10 announces and sends 110; with missing 30 it announces 100 and
    // sends 70, so the client sees a download that breaks off.
    const std::size_t announced = body.size();
    // Limited to the body's size, since a larger count would wrap around and ask for an enormous
    // string.
    body.resize(body.size() - std::min(script.missing, body.size()));
    headers.add("Content-Length", std::to_string(announced));
    response.start(script.status, headers);
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      if (script.slow_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(script.slow_ms));
      // A failed write ends the answer, so a client that left does not keep a slow script running.
      if (!response.write(std::string_view(body).substr(at, 16384))) return;
    }
  }

  // A pilot manifest of the file, signed and served with it.
  // With "program" (a folder) in place of "file", the installer is that
  // folder packed and stamped with "stampVersion" (default: "version").
  // "product" "KorvaneZivoraCenter" publishes the Center's manifest and
  // installer in place of the table's.
  Value publish(const Value& body) {
    const std::string version = body.at("version").get<std::string>();
    const std::string product = body.value("product", std::string(updates::kTableProduct));
    if (product != updates::kTableProduct && product != updates::kCenterProduct)
      throw std::invalid_argument("unknown product");
    const bool center = product == updates::kCenterProduct;
    const std::string file = body.contains("program")
                                 ? updates::pack_program(body.at("program").get<std::string>(),
                                                         body.value("stampVersion", version))
                                 : read_file_bytes(body.at("file").get<std::string>());
    // A given sequence also becomes the base for later calls: after an explicit 10 the next
    // publish gets 11. The first one without a number gets 1.
    sequence_ = body.value("sequence", sequence_ + 1);
    const std::string digest = sha256_hex(file);
    // The digest is part of the path, so publishing another file under the same version leaves the
    // earlier installer reachable at its old address.
    const std::string artifact = std::string("/updates/artifacts/") + (center ? "center" : "z9q") +
                                 "/pilot-lan/" + version + "/" + digest + ".exe";
    const double now = unix_now();
    Value payload = {
        {"schema", 1},
        {"product", product},
        {"platform", "windows-x64"},
        {"edition", "pilot-lan"},
        {"channel", "preview"},
        {"targetProfile", "FIELD-PILOT-MARZOLETA-ORIVENTO-20261104"},
        {"version", version},
        {"sequence", sequence_},
        {"issuedAt", iso(now - 60)},
        {"expiresAt", iso(now + 86400)},
        {"installer",
         {{"url", "https://" + host_ + artifact}, {"size", file.size()}, {"sha256", digest}}}};
    // Applied before signing, so a changed field still carries a valid signature; an "expiresAt"
    // in the past, for example, gives an expired manifest that is correctly signed. Each override
    // replaces a whole top-level field, so "installer" has to be given complete.
    const Value overrides = body.value("payload", Value::object());
    for (const auto& [name, value] : overrides.items()) payload[name] = value;
    // The stranger's signature goes out under the same keyId as the publisher's, so only checking
    // it against the public key tells them apart.
    const Value& key = body.value("signer", std::string()) == "stranger" ? stranger_ : publisher_;
    const Value manifest = {
        {"payload", payload},
        {"keyId", updates::kPilotKeyId},
        {"signature", sign(key["private"].get<std::string>(), updates::canonical(payload))}};
    // Each product has one manifest path, so a new publish replaces the manifest before it.
    files_[updates::manifest_path(product)] = manifest.dump();
    files_[artifact] = file;
    return {{"manifest", manifest},
            {"sha256", digest},
            {"size", file.size()},
            {"url", "https://" + host_ + artifact}};
  }

  const Value publisher_;
  const Value stranger_;
  const std::string host_;
  // Guards the four members below; the three above are const and are read without it.
  std::mutex mutex_;
  std::int64_t sequence_ = 0;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Script>> scripts_;
  Value requests_ = Value::array();
};

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = zivora::testing::standin_arguments(argc, argv, "zivora_update_standin");
  if (!arguments) return 2;
  const std::filesystem::path& fixtures = arguments->fixtures;
  const std::uint16_t port = arguments->port;
  try {
    const zivora::testing::StopSignals stop;

    http::ServerOptions options;
    options.port = port;
    options.tls = http::TlsIdentity{read_file_bytes(fixtures / "leaf.pem"),
                                    read_file_bytes(fixtures / "leaf-key.pem")};
    // Filled in only after main_server exists, because the addresses in the manifests need its
    // port. The handlers capture it by reference, so it must be set before start(), and being
    // declared before the servers it outlives them.
    std::optional<Source> source;
    http::Server main_server(options,
                             [&](http::Request& q, http::Response& r) { source->handle(q, r); });
    source.emplace(fixtures, "127.0.0.1:" + std::to_string(main_server.port()));
    http::ServerOptions untrusted_options;
    untrusted_options.tls = http::TlsIdentity{read_file_bytes(fixtures / "untrusted.pem"),
                                              read_file_bytes(fixtures / "untrusted-key.pem")};
    // Same handler as the main port: only the certificate differs, so a refusal by the client here
    // comes from the certificate and not from the content.
    http::Server untrusted(untrusted_options,
                           [&](http::Request& q, http::Response& r) { source->handle(q, r); });
    http::Server control(http::ServerOptions{},
                         [&](http::Request& q, http::Response& r) { source->control(q, r); });
    main_server.start();
    untrusted.start();
    control.start();
    const json::Value ports = {{"port", main_server.port()},
                               {"untrustedPort", untrusted.port()},
                               {"controlPort", control.port()}};
    // Printed after the servers start, so whoever reads the ports can connect at once. endl
    // flushes, without which the line could stay in the buffer of a piped stdout while the process
    // waits.
    std::cout << ports.dump() << std::endl;
    stop.wait();
    main_server.stop();
    untrusted.stop();
    control.stop();
  } catch (const std::exception& error) {
    std::cerr << "zivora_update_standin: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
