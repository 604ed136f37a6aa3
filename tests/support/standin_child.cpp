/*
 * Starts a child with its stdout on a pipe, reads up to the first newline and parses that line as
 * the JSON of its ports. control() takes controlPort from it for each URL, so it needs an object
 * whose constructor completed. Stopping goes from terminate to kill, and the destructor does the
 * same.
 */
#include "support/standin_child.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include "common/http_client.h"
#include "support/sanitized_build.h"

namespace zivora::testing {

StandInChild::StandInChild(const std::vector<std::string>& command) {
  platform::SpawnOptions options;
  options.out = platform::Redirect::pipe();
  process_ = platform::Process::spawn(command, options);
  std::string line;
  std::array<char, 256> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  while (line.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("stand-in did not start");
    const auto count = process_.read_stdout(buffer, std::chrono::milliseconds(500));
    // A missing count only means another try until the deadline. A count of zero is the end of the
    // output: the child left before its line was complete.
    if (count && *count == 0) throw std::runtime_error("stand-in ended at start");
    if (count) line.append(buffer.data(), *count);
  }
  ports_ = json::Value::parse(line.substr(0, line.find('\n')));
}

StandInChild::~StandInChild() { stop(); }

void StandInChild::stop() {
  // No signal goes to a process that was never started or has ended, so the destructor may follow
  // an explicit stop().
  if (process_.pid() <= 0 || !process_.running()) return;
  process_.terminate();
  if (!process_.wait_for(std::chrono::seconds(10))) process_.kill();
  process_.wait_for(std::chrono::seconds(10));
}

json::Value StandInChild::control(const std::string& path, const json::Value& body) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(ports_.at("controlPort").get<int>()) + path;
  request.headers.add("Content-Type", "application/json");
  request.body = body.dump();
  // Some controls do real work (a publication packs and signs a whole
  // program folder): a bound for a loaded machine, not a speed requirement.
  request.timeout = scaled(std::chrono::minutes(3));
  const http::ClientResponse answer = http::fetch(request);
  if (answer.status != 200)
    throw std::runtime_error("stand-in control " + path + ": " + answer.body);
  return json::Value::parse(answer.body);
}

}  // namespace zivora::testing
