#include "contract/transmission_contract/key_files.h"

#include <fstream>
#include <sstream>

#include "platform/errors.h"

namespace zivora::contract {

std::filesystem::path lock_path(std::filesystem::path key_file) {
  return key_file.replace_extension(".lock");
}

identity::FileLockGuard lock_key_file(const std::filesystem::path& key_file) {
  return identity::file_lock(lock_path(key_file));
}

std::string read_key_file(const std::filesystem::path& key_file) {
  std::ifstream file(key_file, std::ios::binary);
  std::ostringstream content;
  if (file) content << file.rdbuf();
  if (!file || file.bad()) throw OsError("No se pudo leer " + key_file.string());
  return content.str();
}

}  // namespace zivora::contract
