#include "table/capture/capture_log.h"

#include "platform/errors.h"

namespace zivora::capture {
namespace {

// A longer line is left out whole, so that an output without line breaks
// cannot grow the buffer without bound. It is never written in pieces: a
// cut could split the camera's address, and neither piece would be
// recognised.
constexpr std::size_t kLongestLine = 16384;

}  // namespace

CaptureLog::CaptureLog(const std::filesystem::path& file, CredentialRedactor redact)
    : out_(file, std::ios::binary | std::ios::app), redact_(std::move(redact)) {
  if (!out_) throw OsError("no se pudo abrir " + file.string());
}

void CaptureLog::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view text = bytes.substr(0, newline);
    if (left_out_ == 0 && pending_.size() + text.size() <= kLongestLine) {
      pending_.append(text);
    } else {
      left_out_ += pending_.size() + text.size();
      pending_.clear();
    }
    if (newline == std::string_view::npos) return;
    bytes.remove_prefix(newline + 1);
    end_line("\n");
  }
}

void CaptureLog::finish() {
  if (!pending_.empty() || left_out_ != 0) end_line("");
  out_.flush();
}

void CaptureLog::note(std::string_view line) { write(std::string(line) + "\n"); }

void CaptureLog::end_line(std::string_view ending) {
  if (left_out_ != 0) {
    write("(línea de " + std::to_string(left_out_) + " bytes omitida por su longitud)" +
          std::string(ending));
  } else {
    write(pending_ + std::string(ending));
  }
  pending_.clear();
  left_out_ = 0;
}

void CaptureLog::write(std::string_view text) {
  out_ << redact_(text);
  out_.flush();
}

}  // namespace zivora::capture
