#pragma once
// Where the program folder is and whether this process runs as the installed
// program or from the development tree. Settled once at start-up.
#include <filesystem>
#include <string>

namespace zivora::program {

// True in the installed program, false in a development run.
bool COMPILED();
// The program folder: the executable's folder when installed, the top of
// the source tree in a development run.
const std::filesystem::path& ROOT();
// The program's executable file by the path it was started from, settled at
// start-up: what every service starts another service of this program
// with. A program put back meanwhile is then the one started, never the
// running image, which a restore may have replaced.
const std::filesystem::path& program_executable();

// Settles COMPILED and ROOT from the first item of the command line, then
// runs the laboratory certificate check of a laboratory build.
void settle_program(const std::string& program_path, bool compiled);

// Exposed for tests: the laboratory check against a given folder and digest.
// Sets SSL_CERT_FILE when the file matches; throws std::runtime_error otherwise.
void check_laboratory_ca(const std::filesystem::path& root, const std::string& expected_sha256);

}  // namespace zivora::program
