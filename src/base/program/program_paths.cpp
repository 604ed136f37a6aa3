#include "base/program/program_paths.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/program/build_constants.h"
#include "common/sha256.h"
#include "platform/process.h"

namespace zivora::program {
namespace fs = std::filesystem;

namespace {
bool compiled_flag = false;

fs::path& root_folder() {
  static fs::path root;
  return root;
}

fs::path& executable_file() {
  static fs::path file;
  return file;
}

fs::path program_file(const std::string& program_path) {
  // A bare name was found on the search path; only the kernel knows which file that was.
  if (program_path.find('/') == std::string::npos) return fs::read_symlink("/proc/self/exe");
  return fs::canonical(fs::absolute(program_path));
}

}  // namespace

bool COMPILED() { return compiled_flag; }

const fs::path& ROOT() { return root_folder(); }

const fs::path& program_executable() {
  // Code run without the entry point (a test of one library) has only the
  // running image.
  if (executable_file().empty()) executable_file() = platform::current_executable_path();
  return executable_file();
}

void check_laboratory_ca(const fs::path& root, const std::string& expected_sha256) {
  static const std::string kRefusal =
      "La CA pública del laboratorio está ausente o cambió; no se inicia esta edición QA";
  const fs::path file = root / "qa-ca.pem";
  std::error_code error;
  if (!fs::is_regular_file(file, error)) throw std::runtime_error(kRefusal);
  std::ifstream in(file, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) throw std::runtime_error(kRefusal);
  if (sha256_hex(content) != expected_sha256) throw std::runtime_error(kRefusal);
  setenv("SSL_CERT_FILE", fs::absolute(file).c_str(), 1);
}

void settle_program(const std::string& program_path, bool compiled) {
  compiled_flag = compiled;
  try {
    executable_file() = program_file(program_path);
  } catch (const fs::filesystem_error&) {
    // A development run may be started by a path that no longer resolves.
    if (compiled) throw;
    executable_file() = platform::current_executable_path();
  }
  root_folder() = compiled ? executable_file().parent_path() : fs::path(ZIVORA_SOURCE_DIR);
  if (LABORATORY_BUILD && !QA_CA_FILE_SHA256.empty())
    check_laboratory_ca(root_folder(), std::string(QA_CA_FILE_SHA256));
}

}  // namespace zivora::program
