// The failure record of an update step: the code each kind of failure gets,
// the stage's words, and the bounds of its free texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/http_client.h"
#include "common/utf8.h"
#include "shared/updates/manifest.h"
#include "shared/updates/update_fetch.h"
#include "shared/updates/update_files.h"

namespace zivora::testing {
namespace {

using Kind = http::TransportError::Kind;

// Raises errors of known types and checks the JSON record that updates::failure_details makes from
// the exception and a stage name. The helper throws a copy of the error and asks for the record
// inside the handler, where the current exception is still set. The location tests make their own
// exceptions instead, because there the place of the throw, or its absence, is what counts.
template <typename Error>
json::Value details_of(const Error& error, const std::string& stage) {
  try {
    throw error;
  } catch (...) {
    return updates::failure_details(std::current_exception(), stage);
  }
}

TEST(FailureDetailsTest, EachKindHasItsCode) {
  // The number after the kind is not expected in the record; only the optional last one, the
  // system's error number, is. The timeout row must give 110, the certificate row null.
  const std::vector<std::pair<http::TransportError, std::string>> transport = {
      {{Kind::kCertificate, 60, "x"}, "UPDATE-TLS-CERT"},
      {{Kind::kResolve, 6, "x"}, "UPDATE-DNS"},
      {{Kind::kTimeout, 28, "x", 110}, "UPDATE-TIMEOUT"},
      {{Kind::kTls, 35, "x"}, "UPDATE-TLS"},
      {{Kind::kConnect, 7, "x", 111}, "UPDATE-CONNECTION"},
      {{Kind::kProtocol, 18, "x"}, "UPDATE-CONNECTION"},
  };
  for (const auto& [error, code] : transport) {
    const json::Value details = details_of(error, "download");
    EXPECT_EQ(details.at("errorCode"), code);
    // A result of 0 from this search means that the message starts with the words for the stage.
    EXPECT_EQ(
        details.at("message").get<std::string>().rfind("No se pudo descargar el instalador. ", 0),
        0u);
    EXPECT_NE(details.at("message").get<std::string>().find("[" + code + "]"), std::string::npos);
    EXPECT_EQ(details.at("errorNumber"),
              error.os_errno() != 0 ? json::Value(error.os_errno()) : json::Value());
    EXPECT_EQ(details.at("errorStage"), "download");
  }
  // Nothing is opened: the path exists only in the exception, and the record must keep just its
  // last part.
  const json::Value denied = details_of(
      std::filesystem::filesystem_error("open", "/srv/updates/abc.partial",
                                        std::make_error_code(std::errc::permission_denied)),
      "download");
  EXPECT_EQ(denied.at("errorCode"), "UPDATE-FILE-ACCESS");
  EXPECT_EQ(denied.at("errorFile"), "abc.partial");
  EXPECT_EQ(denied.at("errorNumber"), EACCES);

  // This stage has no words of its own, so its bare name stands in the sentence, unlike "download"
  // above.
  const json::Value refused = details_of(updates::UpdateError("Versión inválida"), "apply");
  EXPECT_EQ(refused.at("message"), "No se pudo apply. Versión inválida [UPDATE-VALIDATION]");
  EXPECT_EQ(refused.at("errorType"), "UpdateError");
  // The member is present and null, not left out.
  EXPECT_TRUE(refused.at("errorNumber").is_null());
  EXPECT_EQ(details_of(std::out_of_range("x"), "check").at("errorCode"), "UPDATE-INTERNAL");

  // Members in their order; a long text is cut at 600 characters.
  const json::Value cut = details_of(updates::UpdateError(std::string(700, 'e')), "check");
  std::vector<std::string> keys;
  for (const auto& [key, value] : cut.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"errorCode", "errorStage", "errorType", "errorFile",
                                            "errorLocation", "errorNumber", "message"}));
  // The limit covers the whole message, opening words included, and counts code points, so an
  // accented letter counts once though it takes two bytes in UTF-8.
  EXPECT_EQ(code_point_count(cut.at("message").get<std::string>()), 600u);
}

TEST(FailureDetailsTest, TheLocationNamesWhereTheFailureWasThrown) {
  // The lambda returns from its handler; the empty value after it is reached only if the bad
  // version was accepted.
  const json::Value details = [] {
    try {
      updates::version_tuple("x");
    } catch (...) {
      return updates::failure_details(std::current_exception(), "check");
    }
    return json::Value();
  }();
  const json::Value& steps = details.at("errorLocation");
  // Stops the test here, since the last element of an empty list must not be read.
  ASSERT_FALSE(steps.empty());
  EXPECT_LE(steps.size(), 4u);
  // The last step is the innermost one, where the throw happened.
  EXPECT_EQ(steps.back().get<std::string>().rfind("manifest.cpp:", 0), 0u) << steps.dump();
}

TEST(FailureDetailsTest, AnUntracedFailureIsLocatedByTheSitesCompiledIn) {
  // As in a stripped package, where the trace names no function of ours:
  // the report's site, then where the update error was made. (The trace
  // kept is the last one of this thread: make it another type's.)
  try {
    throw std::runtime_error("before");
  } catch (const std::exception&) {
  }
  // Each of these two numbers means the line right after it. Putting anything in between, even a
  // comment, breaks the comparison below.
  const int made = __LINE__ + 1;
  const auto failure = std::make_exception_ptr(updates::UpdateError("Versión inválida"));
  const int reported = __LINE__ + 1;
  const json::Value details = updates::failure_details(failure, "check");
  const json::Value& steps = details.at("errorLocation");
  // Also guards the two indexed reads that follow.
  ASSERT_EQ(steps.size(), 2u) << steps.dump();
  // Pairs the steps with their lines in record order: the report first, the making of the error
  // second, although the code runs them the other way round.
  for (const auto& [step, line] : {std::pair{steps[0], reported}, std::pair{steps[1], made}}) {
    const std::string text = step.get<std::string>();
    EXPECT_TRUE(text.starts_with("failure_details_test.cpp:zivora::testing::")) << text;
    EXPECT_TRUE(text.ends_with("TestBody:" + std::to_string(line))) << text;
  }
  // Any other untraced failure: the report's site alone.
  EXPECT_EQ(updates::failure_details(std::make_exception_ptr(std::logic_error("x")), "check")
                .at("errorLocation")
                .size(),
            1u);
}

}  // namespace
}  // namespace zivora::testing
