// What a support report holds: the summary, the performance snapshot, the
// diagnostic journal, the tails of the logs and the chosen screenshot, each
// redacted with the installation's known secrets.
#include <sys/utsname.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>

#include "base/program/build_constants.h"
#include "common/api_error.h"
#include "common/json_members.h"
#include "common/panel_cookie.h"
#include "common/percent_encoding.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "platform/line_tail.h"
#include "platform/volumes.h"
#include "shared/supervisor/evidence.h"
#include "shared/supervisor/journal_view.h"
#include "shared/support/support_diagnostics.h"

namespace zivora::support {

namespace fs = std::filesystem;

namespace {

// Percent-decoded; bytes that are not UTF-8 come out as U+FFFD.
std::string percent_decoded_text(std::string_view text) {
  const std::string bytes = percent_decoded(text);
  std::string text_out;
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(text_out);
  return text_out;
}

struct UserPart {
  std::string user;
  std::string password;
  // False when the address cannot be split (a bracketed host left open);
  // the user part is still what lies before the last "@".
  bool splits = true;
};

// The user part of an address: from the "//" after the scheme to the last
// "@", so that a password holding "/" or "#" is still all of it.
UserPart user_part(std::string_view source) {
  const auto colon = source.find(':');
  std::string_view rest = source;
  if (colon != std::string_view::npos && colon > 0 &&
      std::all_of(source.begin(), source.begin() + colon, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    rest = source.substr(colon + 1);
  }
  if (rest.rfind("//", 0) != 0) return UserPart{};
  rest.remove_prefix(2);
  const auto at = rest.rfind('@');
  const std::string_view after = at == std::string_view::npos ? rest : rest.substr(at + 1);
  const std::string_view host = after.substr(0, after.find_first_of("/?#"));
  const bool splits =
      (host.find('[') == std::string_view::npos) == (host.find(']') == std::string_view::npos);
  if (at == std::string_view::npos) return UserPart{{}, {}, splits};
  const std::string_view info = rest.substr(0, at);
  const auto split = info.find(':');
  if (split == std::string_view::npos) return UserPart{std::string(info), {}, splits};
  return UserPart{std::string(info.substr(0, split)), std::string(info.substr(split + 1)), splits};
}

using json::member_or_null;
using json::text_member;

json::Value camera(const json::Value& config) {
  const std::string source = text_member(config, "source");
  if (source.rfind("usb:", 0) == 0) {
    return {{"kind", "usb"},
            {"resolution", member_or_null(config, "usbResolution")},
            {"fps", member_or_null(config, "usbFrameRate")},
            {"basis", "configured-usb"}};
  }
  const bool rtsp = source.rfind("rtsp:", 0) == 0 || source.rfind("rtsps:", 0) == 0;
  return {{"kind", rtsp ? "rtsp" : "test"},
          {"resolution", nullptr},
          {"fps", nullptr},
          {"basis", "source-not-probed"}};
}

json::Value operating_system() {
  struct utsname names {};
  if (::uname(&names) != 0) return {{"system", ""}, {"release", ""}, {"version", ""}};
  return {{"system", names.sysname}, {"release", names.release}, {"version", names.version}};
}

// The last whole lines of a regular file that is no link, at most MAX_LOG
// bytes of them; nullopt when there is none or it cannot be read.
std::optional<std::string> log_tail(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  // One byte more: whether a line begins right after it.
  const std::streamoff start = std::max<std::streamoff>(0, size - std::streamoff(MAX_LOG) - 1);
  in.seekg(start);
  std::string bytes(std::size_t(size - start), '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(std::size_t(std::max<std::streamsize>(0, in.gcount())));
  if (in.bad()) return std::nullopt;
  return std::string(platform::line_tail(bytes, MAX_LOG, start == 0));
}

}  // namespace

std::vector<json::Value> tokens_in_table_database(sqlite::Connection& db, double now) {
  const auto made = [&db](const char* table) {
    return db.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", table)
        .has_value();
  };
  std::vector<json::Value> tokens;
  if (made("shares")) {
    for (const sqlite::Row& row :
         db.query("SELECT token FROM shares WHERE revoked=0 AND expires>?", now)) {
      tokens.emplace_back(row.get<std::string>(0));
    }
  }
  // Credentials the table keeps only as their token's digest: viewer
  // grants, paired screens and point-of-sale links.
  const auto digests = [&](const char* table, const std::string& query, auto... bound) {
    if (!made(table)) return;
    for (const sqlite::Row& row : db.query(query, bound...)) {
      tokens.push_back({{"sha256", row.get<std::string>(0)}});
    }
  };
  digests("broadcast_grants",
          "SELECT token_hash FROM broadcast_grants WHERE revoked=0 AND expires>?", now);
  digests("displays", "SELECT token_hash FROM displays WHERE revoked=0");
  digests("plov_links", "SELECT token_hash FROM plov_links WHERE revoked=0");
  return tokens;
}

std::vector<json::Value> SupportDiagnostics::known_secrets() const {
  const json::Value config = store.config();
  std::vector<json::Value> known;
  const auto token = config.find("apiToken");
  known.push_back(token != config.end() ? *token : json::Value(""));
  const UserPart part = user_part(text_member(config, "source"));
  if (part.splits) {
    known.push_back(percent_decoded_text(part.password));
    known.push_back(percent_decoded_text(part.user));
  }
  // Also as they appear elsewhere, even when the address does not split:
  // the panel's cookie and the gateway's key, both made from the token, the
  // camera's user and password as written in the address and decoded, and
  // the tokens the table hands out. Their encoded forms are the
  // redaction's to find.
  if (known.front().is_string() && !known.front().get_ref<const std::string&>().empty()) {
    const std::string& api_token = known.front().get_ref<const std::string&>();
    known.push_back(panel_cookie_value(api_token));
    known.push_back(gateway_key_value(api_token));
  }
  for (const std::string& written : {part.password, part.user}) {
    known.push_back(written);
    known.push_back(percent_decoded_text(written));
  }
  for (json::Value& held : store.held_tokens()) known.push_back(std::move(held));
  return known;
}

Files SupportDiagnostics::collect(const json::Value& body) const {
  const json::Value kind = body.value("kind", json::Value("general"));
  const json::Value description = body.value("description", json::Value(""));
  if (!kind.is_string() ||
      std::find(KINDS.begin(), KINDS.end(), kind.get_ref<const std::string&>()) == KINDS.end() ||
      !description.is_string() ||
      character_count(description.get_ref<const std::string&>()) > kMaxDescription) {
    throw ApiError(422, "Elige una categoría y una descripción de hasta 2000 caracteres.");
  }
  const std::vector<json::Value> known = known_secrets();
  const json::Value config = store.config();
  Files files;
  const auto identifier = store.installation_id();
  json::Value summary = {
      {"schema", "korvane.diagnostics.v1"},
      {"product", "korvane.rur"},
      {"version", std::string(program::DISPLAY_VERSION)},
      {"collectedAt", now()},
      {"kind", kind},
      {"description", redact_text(description.get_ref<const std::string&>(), known)},
      {"critical", body.value("critical", json::Value(false)) == json::Value(true)},
      {"installationId", identifier ? json::Value(*identifier) : json::Value(nullptr)},
      {"tableId", member_or_null(config, "tableId")},
      {"operatingSystem", operating_system()},
      {"camera", camera(config)},
      {"excluded",
       {"passwords", "RTSP credentials", "tokens", "private keys", "databases", "recordings"}},
      {"temperature",
       {{"value", nullptr},
        {"reason",
         "No se instaló un controlador; disponible solo si el equipo lo expone de forma "
         "segura."}}}};
  try {
    const platform::VolumeSpace space = platform::volume_space(store.data());
    summary["storage"] = {{"totalBytes", space.total}, {"freeBytes", space.free}};
  } catch (const OsError&) {
    summary["storage"] = {{"available", false}};
  }
  if (const auto capture = store.capture()) {
    summary["capture"] = {{"running", capture->running},
                          {"failed", capture->failed},
                          {"subscribers", capture->subscribers}};
  }
  if (store.has_performance()) {
    files.emplace_back("performance.json",
                       json::answer_text(sanitize(store.performance_snapshot(), known)));
  }
  const fs::path evidence = store.data() / "support-pilot" / "evidence";
  std::error_code error;
  if (fs::is_directory(evidence, error)) {
    try {
      const supervisor::Evidence reader = supervisor::Evidence::reader(evidence);
      const json::Value journal = supervisor::JournalView(reader).snapshot();
      files.emplace_back("supervisor.json", json::answer_text(sanitize(journal, known)));
    } catch (const OsError&) {
    } catch (const InvalidValue&) {
    } catch (const fs::filesystem_error&) {
    }
  }
  // The launcher writes its log beside the configuration file.
  const auto config_path = config.find("_configPath");
  const fs::path launcher_folder = config_path != config.end() && config_path->is_string()
                                       ? fs::path(config_path->get<std::string>()).parent_path()
                                       : store.data();
  for (const std::string& name : LOG_NAMES) {
    const fs::path folder = name == "launcher-error.log" ? launcher_folder : store.data();
    const auto tail = log_tail(folder / name);
    if (tail) files.emplace_back("logs/" + name, redact_text(*tail, known));
  }
  const json::Value screenshot = body.value("screenshot", json::Value(nullptr));
  if (json::truthy(screenshot)) {
    if (body.value("screenshotConsent", json::Value(false)) != json::Value(true)) {
      throw ApiError(422, "Revisa la captura y autoriza específicamente su envío.");
    }
    files.emplace_back("screenshot.jpg", image_attachment(screenshot));
  }
  files.emplace_back("summary.json", sanitize(summary, known).dump(2, ' ', false));
  return files;
}

}  // namespace zivora::support
