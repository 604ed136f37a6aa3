// The "recorder" service with the descriptor limit of a default login
// (1024) and a recording running, under a flood of clients of one address
// that connect and then send part of a request, or nothing: it keeps
// answering the clients of another, keeps recording, gives its threads back
// once the clients go, and still ends in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/local_http.h"
#include "e2e/sessions.h"
#include "platform/process.h"
#include "support/crowd.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::http::json_request;
using zivora::json::Value;
using zivora::platform::Process;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// LimitedRecorder writes this token into the recorder's configuration, and ask_health and call
// send it as their bearer token. The flood's clients send none.
constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";
// With the idle ones this makes 4000 sockets against a recorder held to 1024 descriptors, so it
// cannot hold them all at once.
constexpr int kSlowClients = 3000;
constexpr int kIdleClients = 1000;

// Counts the entries of /proc/<pid>/task, one for each thread. Errors end the loop instead of
// throwing, so a process that is gone counts as 0.
std::size_t threads_of(int pid) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

// The installed program started by prlimit with the given descriptor
// limits, as a service manager or a login shell with those limits would.
class LimitedRecorder {
 public:
  // nofile is "soft:hard", as prlimit takes it. The program gets a folder of its own, and its
  // configuration goes under the folder that LOCALAPPDATA names. The constructor returns as soon
  // as the process is spawned, so wait_for_banner has to come before the first request.
  LimitedRecorder(const fs::path& folder, std::uint16_t port, const std::string& nofile)
      : program_(folder / "program" / "KorvaneZivoraZ9Q"),
        local_(folder / "local"),
        out_(folder / "out.log"),
        err_(folder / "err.log") {
    fs::create_directories(program_.parent_path());
    fs::copy_file(ZIVORA_INSTALLED_PROGRAM, program_);
    fs::copy_file(fs::path(ZIVORA_TEST_SOURCE_DIR) / "config.example.json",
                  program_.parent_path() / "config.example.json");
    fs::create_directories(local_ / "KorvaneZivoraZ9Q");
    const Value config = {{"apiToken", kToken},  {"host", "127.0.0.1"},
                          {"port", port},        {"tableId", "mesa-01"},
                          {"source", "testsrc"}, {"minimumFreeMB", 1},
                          {"dataDir", "data"},   {"replayPort", unused_port()}};
    write_file(local_ / "KorvaneZivoraZ9Q" / "config.json", config.dump(2));

    zivora::platform::SpawnOptions options;
    // Files rather than pipes: nobody has to drain them during the flood.
    options.out = zivora::platform::Redirect::append_to(out_);
    options.err = zivora::platform::Redirect::append_to(err_);
    options.cwd = program_.parent_path();
    options.env_overrides = {{"LOCALAPPDATA", local_.string()}};
    // prlimit sets the limits on itself and then becomes the program, so pid() is the recorder's
    // own: threads_of, /proc/<pid>/limits and SIGTERM rely on that.
    process_ = Process::spawn(
        {"prlimit", "--nofile=" + nofile, "--", program_.string(), "--service", "recorder"},
        options);
  }

  // Looks up to 300 times, 100 ms apart, so for about 30 s, and gives up early once the process
  // has ended.
  bool wait_for_banner() {
    for (int i = 0; i < 300; ++i) {
      if (out().find("Korvane Zivora Z9Q: ") != std::string::npos) return true;
      if (!process_.running()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  int pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  std::string out() const { return fs::exists(out_) ? read_file(out_) : ""; }
  std::string err() const { return fs::exists(err_) ? read_file(err_) : ""; }

  // The tests compare the result with 0, so an empty optional fails them just as a nonzero exit
  // code does.
  std::optional<int> terminate_and_wait(std::chrono::milliseconds limit) {
    ::kill(process_.pid(), SIGTERM);
    return process_.wait_for(limit);
  }

 private:
  fs::path program_;
  fs::path local_;
  fs::path out_;
  fs::path err_;
  Process process_;
};

// Thousands of clients that connect to 127.0.0.1:port and then either send
// the start of a request head, one more header line every second, or send
// nothing at all. A client the server closes connects again (a bounded
// number each second), so the pressure lasts as long as the flood.
class Flood {
 public:
  // Fills clients_ before the thread starts and never resizes it afterwards, so references into it
  // stay valid. The slow clients come first: with 3000 and 1000, places 0 to 2999 are slow and
  // 3000 to 3999 idle.
  Flood(std::uint16_t port, int slow, int idle) : port_(port) {
    for (int i = 0; i < slow + idle; ++i) clients_.push_back({-1, i < slow, false, {}});
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() { stop(); }

  // Ends the flood and closes every client.
  void stop() {
    // run() waits at most 20 ms in poll, so it soon sees the flag and closes the sockets itself;
    // after the join none is open. The joinable check lets the destructor follow an explicit stop.
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Counts connections made, not clients connected now: it never goes down, and a client that
  // reconnects counts again.
  int connected() const { return connected_; }
  int closed_by_server() const { return closed_by_server_; }

 private:
  // An fd of -1 marks a client waiting to be reopened. With an fd but connected false, its connect
  // is still under way. last_sent matters for slow clients only.
  struct Client {
    int fd;
    bool slow;
    bool connected;
    Clock::time_point last_sent;
  };

  void run() {
    constexpr int kReconnectsPerSecond = 1000;
    Clock::time_point second_started = Clock::now();
    int opened_this_second = 0;
    // The first round is outside the limit per second, so the whole crowd arrives at once.
    for (auto& client : clients_) open(client);
    std::vector<pollfd> watched;
    while (running_) {
      if (Clock::now() - second_started >= 1s) {
        second_started = Clock::now();
        opened_this_second = 0;
      }
      watched.clear();
      for (auto& client : clients_) {
        // Failed attempts count too. Once 1000 are used up, the remaining closed clients keep
        // their -1 until the next second starts.
        if (client.fd < 0 && opened_this_second < kReconnectsPerSecond) {
          ++opened_this_second;
          open(client);
        }
        if (client.fd < 0) continue;
        // A connect under way reports its end, good or bad, as writability. A connected client is
        // watched only for data or a close from the server.
        watched.push_back({client.fd, short(client.connected ? POLLIN : POLLOUT), 0});
      }
      ::poll(watched.data(), watched.size(), 20);
      const Clock::time_point now = Clock::now();
      std::size_t next = 0;
      for (auto& client : clients_) {
        // watched holds one entry for each open client, in the order of clients_: with client 1
        // closed, entries 0, 1 and 2 belong to clients 0, 2 and 3. This skip must match the one
        // made while filling it. Closing a client further down does not shift the pairing, since
        // its entry has been used by then.
        if (client.fd < 0) continue;
        const pollfd& seen = watched[next++];
        if (!client.connected) {
          if (seen.revents == 0) continue;
          // A refused connect wakes poll as well; only SO_ERROR tells it from a successful one.
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size);
          if (error != 0) {
            close(client);
            continue;
          }
          client.connected = true;
          ++connected_;
          // The empty line that would end the head is left out, so the request stays unfinished.
          if (client.slow) say(client, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", now);
        } else if (seen.revents != 0) {
          // Only the end of the stream matters, so one byte a pass is enough. 0 is an orderly
          // close and an error such as ECONNRESET a reset; both count as closed by the server. A
          // byte of an answer is dropped, and the close shows on a later pass.
          char byte;
          const ssize_t got = ::recv(client.fd, &byte, 1, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ++closed_by_server_;
            close(client);
          }
        } else if (client.slow && now - client.last_sent >= 1s) {
          // A connection that lives for five seconds has sent about five of these lines and still
          // no end of the head.
          say(client, "X-Lento: 1\r\n", now);
        }
      }
    }
    for (auto& client : clients_) close(client);
  }

  void open(Client& client) {
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    client.connected = false;
    if (client.fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the usual result on a non-blocking socket, and run() learns the outcome
    // later. An immediate success also leaves connected false until poll reports the socket
    // writable.
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS)
      close(client);
  }

  // MSG_NOSIGNAL keeps a send on a broken connection from ending the test with SIGPIPE. A full
  // buffer only loses this text: last_sent has moved on, so the next try is a second later. Other
  // errors close the client without adding to closed_by_server_.
  void say(Client& client, const std::string& text, Clock::time_point now) {
    client.last_sent = now;
    if (::send(client.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN)
      close(client);
  }

  // "::close" is the system call, not this method. Closing a closed client does nothing, since its
  // fd is already -1.
  void close(Client& client) {
    if (client.fd >= 0) ::close(client.fd);
    client.fd = -1;
    client.connected = false;
  }

  std::uint16_t port_;
  std::vector<Client> clients_;  // used by the flood's thread only
  // The atomics are all that the test's thread and the flood's share while it runs.
  std::atomic<bool> running_{true};
  std::atomic<int> connected_{0};
  std::atomic<int> closed_by_server_{0};
  std::thread thread_;
};

struct Health {
  // Stays empty when the connect fails or nothing is received, which then fails the comparison
  // with the expected line.
  std::string status_line;
  std::chrono::milliseconds took;
};

// GET "/api/v1/health" on a connection of its own from 127.0.0.2 (a client
// other than the flood's, which holds its share of the connections), timed
// from the connect.
Health ask_health(std::uint16_t port) {
  const Clock::time_point started = Clock::now();
  Health health{"", 0ms};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Longer than the 10 s the test accepts, so a server that hangs shows up as a failed check and
  // not as a test that never ends.
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &own.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[4096];
    // Reads until the server closes, a receive fails or it times out, so the time taken covers the
    // whole answer and not just its first line.
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      answer.append(chunk, static_cast<std::size_t>(got));
    health.status_line = answer.substr(0, answer.find("\r\n"));
  }
  ::close(fd);
  health.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return health;
}

class FloodE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flood's own sockets, far beyond the usual 1024.
    if (!zivora::testing::allow_descriptors(kSlowClients + kIdleClients + 500))
      GTEST_SKIP() << "this account may not open enough descriptors for the flood";
  }

  Value call(std::uint16_t port, const std::string& path,
             const std::optional<Value>& body = std::nullopt, zivora::http::Headers extra = {}) {
    zivora::http::Headers headers = {{"Authorization", std::string("Bearer ") + kToken},
                                     {"Content-Type", "application/json"},
                                     {"X-Rur-Panel", "1"}};
    for (const auto& [name, value] : extra) headers.add(name, value);
    return json_request(port, path, body, headers);
  }

  // The parts listed so far, or nothing while the session is not recording.
  std::optional<std::size_t> recorded_parts(std::uint16_t port, const std::string& sid) {
    const Value timeline = call(port, "/api/v1/sessions/" + sid + "/timeline");
    if (timeline.at("session").at("status") != "recording") return std::nullopt;
    return timeline.at("segments").size();
  }

  // Outlives the recorder, a local of the test body whose program, configuration and logs are in
  // here.
  TempDir dir_;
};

TEST_F(FloodE2E, SlowAndSilentClientsNeitherStopTheServerNorTheRecording) {
  const std::uint16_t port = unused_port();
  // Soft and hard limits are equal, which leaves an ordinary account no room to raise the first.
  LimitedRecorder recorder(dir_.path(), port, "1024:1024");
  ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();

  const Value started = call(port, "/api/v1/tables/mesa-01/sessions",
                             zivora::testing::session_opening("ocupación-flood"),
                             {{"Idempotency-Key", "apertura-flood"}});
  const std::string sid = started.at("id").get<std::string>();
  std::size_t parts_before = 0;
  // Waits a minute or a little more for two parts; a session that is not recording yet counts as
  // 0.
  for (int i = 0; i < 600 && parts_before < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    parts_before = recorded_parts(port, sid).value_or(0);
  }
  ASSERT_GE(parts_before, 2u) << "the test camera never reached the recorder";
  // Taken while the recording runs, so its threads are part of the baseline and not put down to
  // the flood.
  const std::size_t threads_before = threads_of(recorder.pid());

  std::vector<Health> answers;
  std::size_t most_threads = 0;
  {
    // The flood ends with this block, so the checks after it meet a server without these clients.
    Flood flood(port, kSlowClients, kIdleClients);
    const Clock::time_point flood_end = Clock::now() + 15s;
    // With quick answers this makes about 30 rounds, 15 s at 500 ms each.
    while (Clock::now() < flood_end) {
      std::this_thread::sleep_for(500ms);
      answers.push_back(ask_health(port));
      most_threads = std::max(most_threads, threads_of(recorder.pid()));
    }
    ASSERT_TRUE(recorder.running()) << recorder.err();
    // More connections than clients means that some connected again after losing their first one.
    EXPECT_GT(flood.connected(), kSlowClients + kIdleClients) << "the flood never got going";
    EXPECT_GT(flood.closed_by_server(), 0);
    std::ostringstream took;
    for (const Health& health : answers) took << health.took.count() << " ";
    RecordProperty("health_ms", took.str());
    std::cout << "health answered during the flood in (ms): " << took.str() << "\n"
              << "clients connected " << flood.connected() << ", closed by the server "
              << flood.closed_by_server() << ", most threads " << most_threads << " (before "
              << threads_before << ")\n";
  }

  for (const Health& health : answers) {
    EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
    // About 1 s is the goal; the margin is for a loaded machine.
    EXPECT_LT(health.took, 10s);
  }
  // Threads stay bounded by the connection limit while the flood lasts.
  EXPECT_LT(most_threads, threads_before + 256);

  // The clients are gone: their threads too (the slack is for the
  // recorder's own work starting a thread meanwhile).
  const std::size_t threads_allowed = threads_before + 2;
  // The result is not used: the check below counts again and shows the number if it is still too
  // high.
  zivora::testing::eventually([&] { return threads_of(recorder.pid()) <= threads_allowed; });
  EXPECT_LE(threads_of(recorder.pid()), threads_allowed);

  // With 2 parts before the flood, at least 5 are needed now. A session that stopped recording
  // gives 0 and fails.
  EXPECT_GE(recorded_parts(port, sid).value_or(0), parts_before + 3);
  // The session is still open here, so the stop signal has to end a running recording too.
  EXPECT_EQ(recorder.terminate_and_wait(60s), 0) << recorder.err();
}

TEST_F(FloodE2E, TheProgramTakesTheHardDescriptorLimit) {
  const std::uint16_t port = unused_port();
  // Here the soft limit is below the hard one, so a soft limit of 4096 can only come from the
  // program raising it.
  LimitedRecorder recorder(dir_.path(), port, "1024:4096");
  ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();
  std::ifstream limits("/proc/" + std::to_string(recorder.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  // The label has spaces of its own, so it is cut off before the rest is split into words: the
  // soft limit comes first, then the hard one.
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096");
  EXPECT_EQ(hard, "4096");
  EXPECT_EQ(recorder.terminate_and_wait(60s), 0) << recorder.err();
}

}  // namespace
