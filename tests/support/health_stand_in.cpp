#include "support/health_stand_in.h"

#include "support/slow_answer.h"

namespace zivora::testing {

HealthStandIn::HealthStandIn() {
  http::ServerOptions options;
  options.log = [](const std::string&) {};
  server_ = std::make_unique<http::Server>(
      options, [this](http::Request& request, http::Response& response) {
        Answer answer;
        {
          std::lock_guard guard(mutex_);
          seen_.emplace_back(request.path(), request.headers().value("Authorization"));
          answer = answer_;
        }
        answer_late(response, answer.delay);
        response.send(answer.status, {{"Content-Type", "application/json"}}, answer.body);
      });
  server_->start();
}

HealthStandIn::~HealthStandIn() { server_->stop(); }

void HealthStandIn::answer(Answer answer) {
  std::lock_guard guard(mutex_);
  answer_ = std::move(answer);
}

std::string HealthStandIn::body_of_size(std::size_t size) {
  const std::string head = R"({"status": "ok", "padding": ")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::vector<std::pair<std::string, std::string>> HealthStandIn::seen() const {
  std::lock_guard guard(mutex_);
  return seen_;
}

}  // namespace zivora::testing
