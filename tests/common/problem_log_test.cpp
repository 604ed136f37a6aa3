// Problems a thread absorbs reach the log with their cause, never a secret.
#include "common/problem_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>

namespace zivora {
namespace {

// Returns what the log wrote to stderr for the exception that the given function throws.
std::string logged(const std::function<void()>& thrower) {
  ::testing::internal::CaptureStderr();
  try {
    thrower();
  } catch (...) {
    // Called inside the handler, because the current exception exists only until the handler ends.
    log_current_exception("copia de revisión");
  }
  return ::testing::internal::GetCapturedStderr();
}

TEST(ProblemLog, OneStampedLineWithTheCauseAndNoPassword) {
  // The password contains a "/", which would normally end the host part of an address, so hiding
  // has to reach as far as the "@".
  const std::string line = logged(
      [] { throw std::runtime_error("no se abrió rtsp://admin:cla/ve@127.0.0.1:554/stream"); });
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z copia de revisión: no se abrió )"
                       R"(rtsp://\*\*\*@127\.0\.0\.1:554/stream\n)")))
      << line;
  EXPECT_EQ(line.find("cla/ve"), std::string::npos);

  // A thrown int carries no message, so a fixed text takes its place.
  EXPECT_NE(logged([] { throw 7; }).find("copia de revisión: error desconocido\n"),
            std::string::npos);
}

// Short path parts such as "replay-media" and a run of 19 characters stay readable. A "/" or "."
// ends a run, so ".jpg" survives after a hidden token.
TEST(ProblemLog, WithoutTokensHidesEveryRunLongEnoughToBeOne) {
  const std::string token = "-Sz-FtDyd05ceLnBxLKzdsybAu853VkopZq02zkmOug";
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/device-live/status", "/device-live/status"},
      {"/frame/" + token + ".jpg", "/frame/[…].jpg"},
      {"Couldn't connect (GET http://127.0.0.1:8766/replay-media/" + token + "/clip.webm)",
       "Couldn't connect (GET http://127.0.0.1:8766/replay-media/[…]/clip.webm)"},
      {"/s/" + std::string(19, 'x'), "/s/" + std::string(19, 'x')},
      {"", ""},
      {"ñ//", "ñ//"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_tokens(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace zivora
