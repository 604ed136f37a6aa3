// The screenshot a person chose to send, decoded whole and encoded again so
// that only its pixels reach a report: no metadata, nothing appended.
#include <Magick++.h>

#include <mutex>

#include "common/api_error.h"
#include "common/utf8.h"
#include "contract/identity/base64.h"
#include "shared/support/support_diagnostics.h"

namespace zivora::support {

namespace {

constexpr std::size_t kMaxText = 3145728;
constexpr std::size_t kMaxBytes = 2097152;
constexpr double kMaxPixels = 8000000;
constexpr const char* kInvalid = "La captura PNG/JPEG no es válida o supera los límites.";

bool magick_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    try {
      Magick::InitializeMagick(nullptr);
      ready = true;
    } catch (...) {
      ready = false;
    }
  });
  return ready;
}

// The format named by the bytes themselves, never by a name or a type.
const char* format_of(const std::string& bytes) {
  if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0) return "PNG";
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) return "JPEG";
  return nullptr;
}

std::string reencode(const std::string& bytes) {
  const char* format = format_of(bytes);
  if (format == nullptr) throw ApiError(422, kInvalid);
  const Magick::Blob blob(bytes.data(), bytes.size());
  // The header alone first, so that a huge picture is refused before its
  // pixels are decoded.
  Magick::Image header;
  header.magick(format);
  header.ping(blob);
  if (double(header.columns()) * double(header.rows()) > kMaxPixels) {
    throw ApiError(422, kInvalid);
  }
  Magick::Image image;
  image.magick(format);
  image.read(blob);
  image.matte(false);
  image.colorSpace(Magick::sRGBColorspace);
  image.type(Magick::TrueColorType);
  image.depth(8);
  image.strip();
  image.quality(85);
  image.magick("JPEG");
  Magick::Blob out;
  image.write(&out);
  return std::string(static_cast<const char*>(out.data()), out.length());
}

}  // namespace

std::string image_attachment(const json::Value& encoded) {
  if (!encoded.is_string() || character_count(encoded.get_ref<const std::string&>()) > kMaxText) {
    throw ApiError(422, "La captura debe ocupar como máximo 2 MB.");
  }
  if (!magick_ready()) {
    throw ApiError(422, "Esta compilación no admite capturas. Envía el diagnóstico sin imagen.");
  }
  const auto bytes = identity::decode_strict_base64(encoded.get_ref<const std::string&>());
  if (!bytes || bytes->size() > kMaxBytes) throw ApiError(422, kInvalid);
  try {
    return reencode(*bytes);
  } catch (const ApiError&) {
    throw;
  } catch (...) {
    // The decoder's own words never leave: they may quote the file.
    throw ApiError(422, kInvalid);
  }
}

}  // namespace zivora::support
