#pragma once
// A one-connection service on 127.0.0.1 that records the request it gets and
// answers with bytes the test writes, to see a client's exact wire form.
#include <cstdint>
#include <future>
#include <string>
#include <thread>

namespace zivora::testing {

class ScriptedService {
 public:
  enum class Mode {
    kAnswer,  // reads the request, writes the answer and ends its side, waits for the client to
              // close
    kSilent,  // reads the request and never answers
    kCloseUnanswered  // reads the request and closes without a byte
  };

  explicit ScriptedService(std::string answer, Mode mode = Mode::kAnswer);
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  std::uint16_t port() const { return port_; }
  // The request as received (headers and the announced body); empty when no
  // client came within 10 s.
  std::string request();
  // Whether the client closed its end after the answer (kAnswer only).
  bool client_closed();

 private:
  void serve();

  std::string answer_;
  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::promise<std::string> request_;
  std::promise<bool> closed_;
  std::future<std::string> request_future_;
  std::future<bool> closed_future_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Sends the bytes to host:port and returns everything read until the peer
// closes (at most 10 s of silence). Throws std::runtime_error when the
// connection is refused.
std::string exchange_bytes(std::uint16_t port, const std::string& bytes,
                           const std::string& host = "127.0.0.1");
// Whether a TCP connection to host:port is accepted.
bool accepts_connections(std::uint16_t port, const std::string& host = "127.0.0.1");

}  // namespace zivora::testing
