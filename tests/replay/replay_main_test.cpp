// The replay service's start-up choices: its listening addresses, port,
// options and banner.
#include "services/replay/replay/replay_main.h"

#include <gtest/gtest.h>

#include "common/exit_request.h"

namespace zivora::testing {
namespace {

TEST(ReplayMain, ListensOnTheFirstAddressAndTheLanAddressOnce) {
  const struct {
    json::Value config;
    std::vector<std::string> addresses;
  } cases[] = {
      {{{"host", "127.0.0.1"}, {"lanHost", "192.168.1.5"}}, {"127.0.0.1", "192.168.1.5"}},
      {{{"replayHost", "10.0.0.2"}, {"host", "127.0.0.1"}}, {"10.0.0.2"}},
      {{{"host", "127.0.0.1"}, {"lanHost", "127.0.0.1"}}, {"127.0.0.1"}},
      {{{"lanHost", ""}}, {"127.0.0.1"}},
      {json::Value::object(), {"127.0.0.1"}},
      {{{"replayHost", ""}, {"host", "127.0.0.1"}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replay::listening_addresses(c.config), c.addresses) << c.config.dump();
  EXPECT_EQ(replay::banner(9000), "Control de repeticiones disponible · puerto 9000");
}

TEST(ReplayMain, TakesOnlyItsConfigOption) {
  EXPECT_EQ(replay::parse_options({"p", "--config", "a.json"}, "d.json"), "a.json");
  EXPECT_EQ(replay::parse_options({"p", "--config=b.json"}, "d.json"), "b.json");
  EXPECT_EQ(replay::parse_options({"p"}, "d.json"), "d.json");
  // The first element is the program's name and is skipped. An option without its value and an
  // unknown option both end in an ExitRequest with status 2, before any path is returned.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"p", "--config"}, {"p", "--otro"}}) {
    try {
      replay::parse_options(arguments, "d.json");
      ADD_FAILURE();
    } catch (const ExitRequest& request) {
      EXPECT_EQ(request.exit_status(), 2);
    }
  }
}

}  // namespace
}  // namespace zivora::testing
