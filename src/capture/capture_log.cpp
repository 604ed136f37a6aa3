#include "capture/capture_log.h"

#include <regex>

#include "common/errors.h"

namespace zivora::capture {
namespace {

// A line longer than this is written in pieces, so that an output without
// line breaks cannot grow the buffer without bound.
constexpr std::size_t kLongestLine = 16384;

}  // namespace

std::string redact_credentials(std::string_view text) {
  // The user part runs from the scheme to the last "@" before the path.
  static const std::regex kUserPart(R"((rtsps?://)[^/\s]*@)", std::regex::icase);
  return std::regex_replace(std::string(text), kUserPart, "$1***@");
}

CaptureLog::CaptureLog(const std::filesystem::path& file)
    : out_(file, std::ios::binary | std::ios::app) {
  if (!out_) throw OsError("no se pudo abrir " + file.string());
}

void CaptureLog::append(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t newline; (newline = pending_.find('\n', start)) != std::string::npos;) {
    write_line(std::string_view(pending_).substr(start, newline + 1 - start));
    start = newline + 1;
  }
  pending_.erase(0, start);
  if (pending_.size() > kLongestLine) {
    write_line(pending_);
    pending_.clear();
  }
}

void CaptureLog::finish() {
  if (!pending_.empty()) write_line(pending_);
  pending_.clear();
  out_.flush();
}

void CaptureLog::note(std::string_view line) {
  write_line(std::string(line) + "\n");
  out_.flush();
}

void CaptureLog::write_line(std::string_view line) {
  out_ << redact_credentials(line);
  out_.flush();
}

}  // namespace zivora::capture
