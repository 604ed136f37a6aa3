#include "contract/identity/installation_identity.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "common/file_bytes.h"
#include "common/json.h"
#include "common/percent_encoding.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/identity_errors.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"

namespace zivora::identity {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::filesystem::path identity_folder(const std::filesystem::path& data_folder) {
  return data_folder / "identity";
}

std::filesystem::path make_directory(const std::filesystem::path& data_folder) {
  std::filesystem::path directory = identity_folder(data_folder);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) throw OsError("cannot create " + directory.string() + ": " + error.message());
  platform::sweep_temporaries(directory);
  return directory;
}

std::string canonical_uuid(const unsigned char (&bytes)[16]) {
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> read_identifier(const std::filesystem::path& file) {
  const std::optional<std::string> read = read_file_if_present(file);
  if (!read || read->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const std::string& text = *read;
  json::Value content;
  try {
    content = json::parse_strict(text);
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
  if (!content.is_object()) return std::nullopt;
  auto version = content.find("version");
  if (version == content.end() || !version->is_number() || version->get<double>() != 1.0) {
    return std::nullopt;
  }
  auto identifier = content.find("installationId");
  if (identifier == content.end() || !identifier->is_string()) return std::nullopt;
  return parse_uuid(identifier->get_ref<const std::string&>());
}

std::string establish_identifier(const std::filesystem::path& directory,
                                 std::chrono::duration<double> lock_timeout) {
  // Every failure here leaves the identifier empty for this process's life;
  // nothing is repaired, and the next start tries again.
  try {
    FileLockGuard guard = file_lock(directory / "identity.lock", lock_timeout);
    const std::filesystem::path file = directory / "installation.json";
    std::error_code error;
    if (std::filesystem::symlink_status(file, error).type() ==
        std::filesystem::file_type::not_found) {
      json::Value content = json::Value::object();
      content["version"] = 1;
      content["installationId"] = uuid4();
      atomic_json(file, content);
    }
    return read_identifier(file).value_or(std::string());
  } catch (const IdentityError&) {
    return {};
  } catch (const OsError&) {
    return {};
  }
}

}  // namespace

// 32 hexadecimal digits with hyphens anywhere; version and variant are not
// looked at.
std::optional<std::string> parse_uuid(std::string_view text) {
  if (starts_with_ignoring_case(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  unsigned char bytes[16];
  int digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    int value = hex_value(c);
    if (value < 0 || digits == 32) return std::nullopt;
    if (digits % 2 == 0) {
      bytes[digits / 2] = static_cast<unsigned char>(value << 4);
    } else {
      bytes[digits / 2] = static_cast<unsigned char>(bytes[digits / 2] | value);
    }
    ++digits;
  }
  if (digits != 32) return std::nullopt;
  return canonical_uuid(bytes);
}

std::string recorded_installation_id(const std::filesystem::path& data_folder) {
  return read_identifier(identity_folder(data_folder) / "installation.json")
      .value_or(std::string());
}

InstallationIdentity::InstallationIdentity(const std::filesystem::path& data_folder)
    : InstallationIdentity(data_folder, Options{}) {}

InstallationIdentity::InstallationIdentity(const std::filesystem::path& data_folder,
                                           Options options)
    : directory_(make_directory(data_folder)),
      installation_id_(establish_identifier(directory_, options.lock_timeout)),
      identity_(directory_, std::move(options.key_store)) {}

}  // namespace zivora::identity
