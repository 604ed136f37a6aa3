// zivora_central_table --fixtures DIR: a table PC for a Center enrolling it
// centrally, for tests outside C++ (the pages). DIR is the central stand-in's
// fixtures folder (test-anchors.json names the authority); the table keeps
// its keys in a temporary folder. Prints {"address", "codes"} once serving:
// the plain address the Center types and three one-use pairing codes. Ends
// on SIGTERM.
#include <filesystem>
#include <iostream>

#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/json.h"
#include "support/central_table.h"
#include "support/standin_main.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  const auto arguments = zivora::testing::standin_arguments(argc, argv, "zivora_central_table");
  if (!arguments) return 2;
  try {
    // The contract schema of the source tree, as a development run reads it.
    zivora::program::settle_program("", false);
    const zivora::testing::StopSignals stop;
    const zivora::json::Value anchors = zivora::json::Value::parse(
        zivora::read_file_bytes(arguments->fixtures / "test-anchors.json"));
    zivora::testing::TempDir folder;
    zivora::testing::CentralTable table(folder.path(),
                                        anchors.at("authorityOrigin").get<std::string>(),
                                        anchors.at("authorityPublicKey"));
    zivora::json::Value codes = zivora::json::Value::array();
    for (int i = 0; i < 3; ++i) codes.push_back(table.new_code());
    std::cout << zivora::json::Value{{"address", table.base()}, {"codes", codes}}.dump()
              << std::endl;
    stop.wait();
  } catch (const std::exception& error) {
    std::cerr << "zivora_central_table: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
