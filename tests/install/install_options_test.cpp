// The install command's choice of one job from its arguments, refused
// before it touches anything.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "camera/error_message.h"
#include "platform/errors.h"
#include "services/install/install_main.h"

namespace zivora::install {
namespace {

// The rows run from no job at all to two jobs at once, and the full message tells them apart
// because every refusal here is an InvalidValue. The last row names one complete job, so it gets
// past the choice and is refused for want of an earlier program to restore.
TEST(InstallNativeOptions, PicksOneJob) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--config", "c.json"}, "Falta el paquete o destino de instalación."},
      {{"--config", "c.json", "--stage", "s"}, "Falta el paquete o destino de instalación."},
      {{"--config", "c.json", "--ext", "--restore-latest", "--install-dir", "d"},
       "Elige únicamente el cierre de esta instalación."},
      {{"--config", "c.json", "--restore-latest", "--stage", "s"},
       "Elige un destino para recuperar."},
      {{"--config", "c.json", "--restore-from", "r", "--install-dir", "d"},
       "Elige instalación o restauración."},
      {{"--config", "/nowhere/c.json", "--restore-latest", "--install-dir", "d"},
       "No existe un programa anterior verificable para esta instalación."},
  };
  // Taken by value, because the argument list is changed in the loop and the table is const.
  for (auto [arguments, message] : cases) {
    // The command expects the program name in first place: {"--config", "c.json"} is run as
    // {"program", "--config", "c.json"}.
    arguments.insert(arguments.begin(), "program");
    EXPECT_EQ(testing::message_of<InvalidValue>([&] { run_install_native(arguments); }), message);
  }
}

}  // namespace
}  // namespace zivora::install
