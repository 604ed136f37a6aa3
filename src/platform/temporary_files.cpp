/*
 * Makes and recognises the names of temporary files and removes stale ones from a folder.
 * temporary_beside and temporary_name share the digit count and suffix, so a change to the form
 * must keep both in step, or the sweep misses what the writers leave.
 */
#include "platform/temporary_files.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace zivora::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHexDigits = 16;
constexpr std::string_view kSuffix = ".tmp";

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

fs::path temporary_beside(const fs::path& target) {
  std::array<unsigned char, kHexDigits / 2> bytes{};
  // Random digits keep concurrent writers of one target on different names; without them it throws
  // rather than use a predictable name.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for a temporary name");
  }
  std::string name = "." + target.filename().string() + ".";
  for (const unsigned char byte : bytes) {
    constexpr char kHex[] = "0123456789abcdef";
    name += kHex[byte >> 4];
    name += kHex[byte & 0xF];
  }
  return target.parent_path() / (name + std::string(kSuffix));
}

bool temporary_name(std::string_view name) {
  // "." + at least one character + "." + hex + ".tmp"
  constexpr std::size_t kTail = 1 + kHexDigits + kSuffix.size();
  // The tail is 1 + 16 + 4 = 21 characters, so the shortest name has 23: for a target "a", the
  // second dot is at index 2 and the digits start at 3. This check also keeps the subtractions
  // below from wrapping.
  if (name.size() < 2 + kTail || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view digits =
      name.substr(name.size() - kSuffix.size() - kHexDigits, kHexDigits);
  return name[name.size() - kTail] == '.' && std::all_of(digits.begin(), digits.end(), lower_hex);
}

std::size_t sweep_temporaries(const fs::path& folder, std::chrono::seconds age,
                              const LeftoverName& leftover) {
  std::size_t removed = 0;
  const auto before = fs::file_time_type::clock::now() - age;
  std::error_code error;
  // A folder that is missing or cannot be read sets `error`, which ends the loop with the count so
  // far.
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // Earlier builds left the same names without the leading ".".
    if (!temporary_name(name) && !temporary_name("." + name) && !(leftover && leftover(name)))
      continue;
    std::error_code ignored;
    // symlink_status does not follow links, so a link is skipped even when it points to a regular
    // file.
    if (!fs::is_regular_file(entry->symlink_status(ignored)) || ignored) continue;
    const auto changed = entry->last_write_time(ignored);
    // A file whose time cannot be read is kept, since its age is unknown.
    if (ignored || changed > before) continue;
    if (fs::remove(entry->path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace zivora::platform
