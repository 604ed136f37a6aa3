/*
 * Turns each answered request into one line of JSON and appends it to `table-access.log`. Both
 * logging calls build their text through line(), which hides private share paths and escapes what
 * the client sent, and write it through append(), which reports a failing file on stderr. A
 * separate per-thread flag lets a caller that sees it set leave the line to whoever logs the end
 * of the answer.
 */
#include "services/table_screens/gateway_access_log.h"

#include <cstdio>
#include <iostream>

#include "common/clock.h"
#include "common/json.h"

namespace zivora::table_screens {
namespace {

constexpr std::string_view kSharePrefix = "/s/";
constexpr std::string_view kShareRedacted = "/s/[enlace-privado]";

// A JSON string of the bytes, each byte one character.
std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
          out += escape;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// Whether this thread's answers are held for their end.
thread_local bool held = false;

}  // namespace

AccessLog::Hold::Hold() { held = true; }
AccessLog::Hold::~Hold() { held = false; }
bool AccessLog::Hold::active() { return held; }

AccessLog::AccessLog(std::filesystem::path folder)
    : path_(folder / "table-access.log"), file_(path_) {}

std::string AccessLog::line(double at, std::string_view ip, std::string_view path, int status,
                            std::string_view cut) {
  // Replaces the whole path, so nothing after the prefix reaches the log: "/s/abc" is written as
  // "/s/[enlace-privado]".
  if (path.starts_with(kSharePrefix)) path = kShareRedacted;
  std::string text = "{\"at\": " + json::format_float(at) + ", \"ip\": " + quoted(ip) +
                     ", \"path\": " + quoted(path) + ", \"status\": " + std::to_string(status);
  if (!cut.empty()) text += ", \"cut\": " + quoted(cut);
  return text + "}";
}

void AccessLog::log_request(std::string_view ip, std::string_view path, int status) {
  append(line(unix_now(), ip, path, status));
}

void AccessLog::log_ended(double at, std::string_view ip, std::string_view path, int status,
                          std::string_view cut) {
  append(line(at, ip, path, status, cut));
}

void AccessLog::append(const std::string& line) {
  if (!file_.append(line + "\n")) {
    failing_ = false;
  } else if (!failing_.exchange(true)) {
    // Only the first failure in a row gets here, since exchange() returns the previous value; a
    // successful append rearms the message.
    std::cerr << "No se pudo escribir " + path_.string() + "; las respuestas siguen sin registro\n"
              << std::flush;
  }
}

}  // namespace zivora::table_screens
