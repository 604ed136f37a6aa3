#include "table_screens/gateway_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/program/program_paths.h"
#include "support/eventually.h"
#include "support/lan_relay.h"

namespace zivora::testing {

StandIn::StandIn(std::string name, std::chrono::milliseconds write_timeout)
    : name_(std::move(name)) {
  http::ServerOptions options;
  options.write_timeout = write_timeout;
  options.methods = {"GET", "POST"};
  options.body_limit = 8 * 1024 * 1024;
  server_ = std::make_unique<http::Server>(options, [this](http::Request& q, http::Response& r) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({q.method(), q.target(), q.headers(), q.body()});
      answer = answer_;
    }
    if (answer) return answer(q, r);
    r.send(200,
           {{"Content-Type", "text/plain"},
            {"Set-Cookie", "a=1; Path=/"},
            {"Set-Cookie", "b=2; Path=/"},
            {"Server", "stand-in"}},
           name_);
  });
  server_->start();
}

void StandIn::answer_with(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<Seen> StandIn::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void StandIn::forget() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

Answer parse_answer(const std::string& raw) {
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.body = raw.substr(end + 4);
  std::size_t at = 0;
  while (at < end) {
    std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos || line_end > end) line_end = end;
    const std::string line = raw.substr(at, line_end - at);
    if (answer.status_line.empty()) {
      answer.status_line = line;
    } else {
      const std::size_t colon = line.find(": ");
      answer.headers.add(line.substr(0, colon), line.substr(colon + 2));
    }
    at = line_end + 2;
  }
  return answer;
}

GatewayTest::GatewayTest() {
  program::settle_program("table_screens_tests", false);
  restart_gateway(dir_ / "data");
}

GatewayTest::~GatewayTest() {
  gateway_->stop();
  gateway_->wait_for_requests(std::chrono::seconds(5));
}

void GatewayTest::restart_gateway(const std::filesystem::path& data_dir) {
  if (gateway_) gateway_->stop();
  std::filesystem::create_directories(dir_ / "data");
  gateway_ = std::make_unique<table_screens::Gateway>(
      "127.0.0.1", 0,
      table_screens::ServerAttributes{"127.0.0.1", table_.port(), replay_.port(), data_dir});
  gateway_->start();
}

Answer GatewayTest::from_lan(const std::string& raw) const {
  return parse_answer(exchange_from(kLanClientAddress, port(), raw));
}

Answer GatewayTest::from_here(const std::string& raw) const {
  return parse_answer(exchange_from("127.0.0.1", port(), raw));
}

Answer GatewayTest::lan_get(const std::string& target) const {
  return from_lan("GET " + target + " HTTP/1.1\r\nHost: " + lan_host() + "\r\n\r\n");
}

std::string GatewayTest::access_log(std::size_t lines) const {
  const std::filesystem::path file = dir_ / "data" / "table-access.log";
  std::string log;
  eventually([&] {
    log = std::filesystem::exists(file) ? read_file(file) : "";
    return std::size_t(std::count(log.begin(), log.end(), '\n')) >= lines;
  });
  return log;
}

}  // namespace zivora::testing
