// zivora_support_standin --fixtures DIR [--port N]: the support endpoint as
// tests meet it. HTTPS on the port with the fixtures' 127.0.0.1 leaf, and a
// plain-HTTP control port through which tests register installation keys,
// set ticket states, script the next answer and read the requests received.
// Prints {"port","controlPort"} once bound and ends on SIGTERM.
//
// The HTTPS port forwards each connection to one of two TLS listeners: the
// one with the test CA's leaf, or, when a test scripted it, once, the one
// with another CA's leaf.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/file_bytes.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/zip_archive.h"
#include "contract/identity/base64.h"
#include "contract/identity/verify.h"
#include "support/slow_answer.h"
#include "support/standin_main.h"

namespace {

using namespace zivora;
using json::Value;

constexpr std::string_view kRoute = "/api/zivora-support/v1/";

// The next answer a test asked for, served in place of the route's own.
struct Script {
  int status = 200;
  Value body = Value::object();
  std::size_t raw_size = 0;  // that many bytes of "a" instead of the body
  std::string location;
  bool drip = false;  // a byte every 10 s until the client leaves
  bool drop = false;  // close without an answer
};

class Refused : public std::runtime_error {
 public:
  Refused(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

void require(bool condition, const std::string& message, int status = 401) {
  if (!condition) throw Refused(status, message);
}

std::string folio() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string bytes = random_bytes(12);
  std::string out = "TKR-";
  // The alphabet has 36 characters, so each byte picks one by its remainder: 200 % 36 is 20, the
  // letter U. The cast keeps bytes above 127 from becoming a negative index where char is signed.
  for (const char c : bytes) out += kAlphabet[static_cast<unsigned char>(c) % 36];
  return out;
}

// The state behind all three HTTP servers and Front: handle() serves both HTTPS listeners,
// control() the control port and take_other_ca() Front's accept thread. A client asks for a
// challenge, then spends it on one report or one status request.
class Endpoint {
 public:
  void handle(http::Request& request, http::Response& response) {
    std::optional<Script> script;
    {
      // The lock ends with this block, because route() takes the same non-recursive mutex again
      // and a dripping script can last long while control requests must still get through. The
      // request is recorded before a script is taken, so /requests lists scripted exchanges too.
      std::lock_guard lock(mutex_);
      requests_.push_back(
          {{"method", request.method()}, {"target", request.target()}, {"body", request.body()}});
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    if (script) return play(*script, response);
    try {
      auto [status, answer] = route(request);
      response.send(status, {{"Content-Type", "application/json"}}, json::answer_text(answer));
    } catch (const Refused& refused) {
      response.send(refused.status, {{"Content-Type", "application/json"}},
                    json::answer_text({{"error", refused.what()}}));
    } catch (const std::exception& error) {
      // Anything else thrown, such as by a body that does not parse, becomes a 400. Refused
      // derives from std::runtime_error, so its handler has to stand first.
      response.send(400, {{"Content-Type", "application/json"}},
                    json::answer_text({{"error", error.what()}}));
    }
  }

  // Runs one command of a test under the lock. An unknown ticket id makes at() throw, which comes
  // back as a 400 with the exception's text. An empty request body counts as an empty object, so
  // /requests and /tickets need none.
  void control(http::Request& request, http::Response& response) {
    try {
      const Value body =
          request.body().empty() ? Value::object() : json::parse_strict(request.body());
      Value answer = Value::object();
      std::lock_guard lock(mutex_);
      const std::string& path = request.path();
      if (path == "/keys") {
        // Registering an installation again replaces its key.
        keys_[body.at("installationId").get<std::string>()] = body.at("binding");
      } else if (path == "/state") {
        tickets_.at(body.at("id").get<std::string>())["state"] = body.at("state");
      } else if (path == "/script") {
        if (body.value("otherCa", false)) {
          // The certificate is settled per connection, before a request is read, so this is
          // counted apart from the scripts and the other fields are ignored. Two such commands
          // divert the next two connections.
          ++other_ca_;
        } else {
          Script script;
          script.status = body.value("status", 200);
          script.body = body.value("body", Value::object());
          script.raw_size = body.value("rawSize", std::size_t(0));
          script.location = body.value("location", std::string());
          script.drip = body.value("drip", false);
          script.drop = body.value("drop", false);
          scripts_.push_back(std::move(script));
        }
      } else if (path == "/requests") {
        answer = requests_;
      } else if (path == "/tickets") {
        answer = Value::array();
        for (const auto& [id, ticket] : tickets_) answer.push_back(ticket);
      } else {
        return void(response.send(404, {}, ""));
      }
      response.send(200, {{"Content-Type", "application/json"}}, json::answer_text(answer));
    } catch (const std::exception& error) {
      response.send(400, {{"Content-Type", "text/plain"}}, error.what());
    }
  }

  // Whether the next connection meets the other CA's leaf.
  bool take_other_ca() {
    std::lock_guard lock(mutex_);
    if (other_ca_ == 0) return false;
    --other_ca_;
    return true;
  }

 private:
  // The fields have an order: drop wins over all others, drip ignores body and raw_size, and a
  // raw_size above zero replaces the body. Status 302 with a location sends that status and a
  // Location header.
  void play(const Script& script, http::Response& response) {
    if (script.drop) return;
    http::Headers headers{{"Content-Type", "application/json"}};
    if (!script.location.empty()) headers.add("Location", script.location);
    if (script.drip) {
      if (!response.start(script.status, headers)) return;
      while (response.write("{") && !response.stopping())
        zivora::testing::answer_late(response, std::chrono::seconds(10));
      return;
    }
    const std::string body =
        script.raw_size > 0 ? std::string(script.raw_size, 'a') : json::answer_text(script.body);
    response.send(script.status, headers, body);
  }

  std::pair<int, Value> route(const http::Request& request) {
    const std::string& path = request.path();
    require(request.method() == "POST" && path.rfind(kRoute, 0) == 0, "Ruta desconocida", 404);
    const std::string action = path.substr(kRoute.size());
    const Value body = json::parse_strict(request.body());
    // Held until the answer is built, so report(), status() and proven() run under it and must not
    // lock again. The body is parsed before it, outside the lock.
    std::lock_guard lock(mutex_);
    if (action == "challenge") {
      require(body.is_object() && body.value("product", Value()) == "korvane.rur" &&
                  body.value("installationId", Value()).is_string(),
              "Solicitud de desafío inválida", 422);
      const std::string id = uuid4();
      const std::string nonce = random_token();
      challenges_[id] = {{"installationId", body["installationId"]}, {"nonce", nonce}};
      return {200, {{"challengeId", id}, {"nonce", nonce}}};
    }
    if (action == "reports") return {201, report(body)};
    if (action == "status") return {200, status(body)};
    throw Refused(404, "Ruta desconocida");
  }

  // The payload when its proof, audience and one-use challenge hold.
  const Value& proven(const Value& body, std::string_view kind) {
    require(body.is_object() && body.value("payload", Value()).is_object() &&
                body.value("proof", Value()).is_string(),
            "Solicitud sin prueba");
    const Value& payload = body["payload"];
    require(payload.value("kind", Value()) == kind &&
                payload.value("product", Value()) == "korvane.rur" &&
                payload.value("audience", Value()) == "korvane.support.v1",
            "Documento inesperado");
    const Value installation = payload.value("installationId", Value());
    const auto key =
        installation.is_string() ? keys_.find(installation.get<std::string>()) : keys_.end();
    require(key != keys_.end(), "Instalación desconocida");
    try {
      // The proof covers the payload alone, not the fields beside it in the body, which is why
      // report() ties the zip in by the hash the payload carries.
      identity::verify_machine(key->second, identity::canonical(payload),
                               body["proof"].get<std::string>());
    } catch (const std::exception&) {
      throw Refused(401, "Prueba inválida");
    }
    const Value challenge_id = payload.value("challengeId", Value());
    const auto challenge = challenge_id.is_string()
                               ? challenges_.find(challenge_id.get<std::string>())
                               : challenges_.end();
    require(challenge != challenges_.end() && challenge->second["installationId"] == installation &&
                challenge->second["nonce"] == payload.value("nonce", Value()),
            "Desafío desconocido o usado");
    // Erased only after every check has passed, so a request refused above leaves the challenge
    // open. What report() or status() refuses later has already used it up, and a retry needs a
    // new challenge.
    challenges_.erase(challenge);
    // A reference into body, not a copy: the caller's body must outlive its use.
    return payload;
  }

  Value report(const Value& body) {
    const Value& payload = proven(body, "korvane.support.upload.v1");
    const Value zip = body.value("zip", Value());
    const auto raw =
        zip.is_string() ? identity::decode_strict_base64(zip.get<std::string>()) : std::nullopt;
    require(raw && payload.value("zipSha256", Value()) == sha256_hex(*raw), "Huella distinta");
    const zip::ArchiveReader archive(*raw);
    const Value summary = json::parse_strict(archive.read("summary.json"));
    // Only a literal true counts as critical; with the field absent or false, the payload must say
    // warning.
    const bool critical = summary.value("critical", Value()) == Value(true);
    require(payload.value("severity", Value()) == (critical ? "critical" : "warning"),
            "Severidad distinta");
    // The two have to agree both ways: a screenshot without the flag is refused, and so is the
    // flag without a screenshot.
    require(payload.value("screenshotAuthorized", Value()) == archive.contains("screenshot.jpg"),
            "Captura no declarada");
    const std::string id = uuid4();
    Value ticket = {{"folio", folio()}, {"id", id}, {"state", "Nuevo"}};
    tickets_[id] = ticket;
    // Added to the stored ticket only: /tickets shows requestId, while the answer to the client
    // carries just folio, id and state.
    tickets_[id]["requestId"] = payload.value("requestId", Value());
    return ticket;
  }

  Value status(const Value& body) {
    // The proof comes first, so even a request for an unknown report, answered with 404, uses up
    // its challenge.
    const Value& payload = proven(body, "korvane.support.status.v1");
    const Value id = payload.value("reportId", Value());
    const auto ticket = id.is_string() ? tickets_.find(id.get<std::string>()) : tickets_.end();
    require(ticket != tickets_.end(), "Reporte desconocido", 404);
    return {{"id", ticket->second["id"]},
            {"folio", ticket->second["folio"]},
            {"state", ticket->second["state"]}};
  }

  // Guards all the fields below, which the HTTP handlers and Front's accept thread share.
  std::mutex mutex_;
  std::map<std::string, Value> keys_;        // installation id -> key binding
  std::map<std::string, Value> challenges_;  // open, one use each
  std::map<std::string, Value> tickets_;
  Value requests_ = Value::array();
  std::deque<Script> scripts_;
  int other_ca_ = 0;
};

// Accepts on the public port and relays each connection, bytes unchanged,
// to the listener its endpoint chooses.
class Front {
 public:
  Front(std::uint16_t port, Endpoint& endpoint, std::uint16_t usual, std::uint16_t other)
      : endpoint_(endpoint), usual_(usual), other_(other) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("cannot listen on the support port");
    }
    // With port 0 the system has chosen one by now; getsockname reads it back, and port_ is set
    // before the thread starts.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The shutdown makes the blocked accept4() return an error, which ends run(). The socket is
  // closed only after the join, so its number cannot be reused while the thread may still accept
  // on it.
  ~Front() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Chosen once per connection, not per request: a client that keeps its connection alive
      // stays with the same leaf.
      const std::uint16_t backend = endpoint_.take_other_ca() ? other_ : usual_;
      std::thread([client, backend] { relay(client, backend); }).detach();
    }
  }

  // Copies bytes both ways on one thread until either side closes or fails, or 120 s pass with
  // nothing to read from either. TLS ends at the listener behind it, so the bytes here are still
  // encrypted.
  static void relay(int client, std::uint16_t backend) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(backend);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[16384];
      bool open = true;
      while (open && ::poll(fds, 2, 120000) > 0) {
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
          if (got <= 0) {
            open = false;
            break;
          }
          ssize_t sent = 0;
          // A write may take less than asked: of 16384 bytes read, a write of 10000 leaves 6384
          // for the next pass. The index 1 - i is the other side.
          while (sent < got) {
            const ssize_t wrote = ::write(fds[1 - i].fd, buffer + sent, std::size_t(got - sent));
            if (wrote <= 0) {
              open = false;
              break;
            }
            sent += wrote;
          }
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  Endpoint& endpoint_;
  std::uint16_t usual_;
  std::uint16_t other_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = zivora::testing::standin_arguments(argc, argv, "zivora_support_standin");
  if (!arguments) return 2;
  const std::filesystem::path& fixtures = arguments->fixtures;
  const std::uint16_t port = arguments->port;
  try {
    // Must come before the servers and Front, whose threads inherit the signal mask. In a thread
    // that had not blocked it, SIGTERM would end the process at once instead of reaching wait().
    const zivora::testing::StopSignals stop;
    // Writing to a peer that has closed then returns an error, which relay() handles, instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    Endpoint endpoint;
    const auto handler = [&](http::Request& q, http::Response& r) { endpoint.handle(q, r); };
    http::ServerOptions usual_options;
    // The 32 MiB count the whole JSON body. Base64 turns 3 bytes into 4, so the zip itself has to
    // stay a little under 24 MiB.
    usual_options.body_limit = 32 * 1024 * 1024;
    usual_options.tls = http::TlsIdentity{read_file_bytes(fixtures / "leaf.pem"),
                                          read_file_bytes(fixtures / "leaf-key.pem")};
    http::Server usual(usual_options, handler);
    http::ServerOptions other_options = usual_options;
    other_options.tls = http::TlsIdentity{read_file_bytes(fixtures / "other-ca-leaf.pem"),
                                          read_file_bytes(fixtures / "other-ca-leaf-key.pem")};
    http::Server other(other_options, handler);
    http::Server control(http::ServerOptions{},
                         [&](http::Request& q, http::Response& r) { endpoint.control(q, r); });
    usual.start();
    other.start();
    control.start();
    // Needs both backend ports, so it follows the starts. Declared last, it is destroyed first,
    // and its accept thread is joined while endpoint still exists.
    Front front(port, endpoint, usual.port(), other.port());
    const Value ports = {{"port", front.port()}, {"controlPort", control.port()}};
    // The flush of std::endl matters: on a pipe stdout is buffered, and the parent waits for this
    // newline before it goes on.
    std::cout << ports.dump() << std::endl;
    stop.wait();
    usual.stop();
    other.stop();
    control.stop();
  } catch (const std::exception& error) {
    std::cerr << "zivora_support_standin: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
