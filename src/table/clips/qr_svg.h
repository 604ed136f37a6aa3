#pragma once
// QR Code images of share links as SVG documents.
#include <string>
#include <string_view>

namespace zivora::clips {

// Pixels per module and the blank border around the symbol, in modules.
inline constexpr int kModuleSize = 8;
inline constexpr int kQuietZone = 4;

// The text encoded as a QR Code (ISO/IEC 18004) of the smallest version that
// holds it at error correction level M, as an SVG document: a white square
// with the dark modules drawn as one path. Throws InvalidValue for a text
// too long for any version.
std::string qr_svg(std::string_view text);

}  // namespace zivora::clips
