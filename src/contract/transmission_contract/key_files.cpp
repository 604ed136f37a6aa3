/*
 * Derives a key file's lock path and takes that lock; key files differing only in extension share
 * one lock.
 */
#include "contract/transmission_contract/key_files.h"


namespace zivora::contract {

std::filesystem::path lock_path(std::filesystem::path key_file) {
  return key_file.replace_extension(".lock");
}

identity::FileLockGuard lock_key_file(const std::filesystem::path& key_file) {
  return identity::file_lock(lock_path(key_file));
}

}  // namespace zivora::contract
