/*
 * Encodes text with libqrencode and draws the symbol as one SVG path over a white square. Module
 * positions are shifted by the quiet zone and then scaled to pixels.
 */
#include "table/clips/qr_svg.h"

#include <qrencode.h>

#include <memory>

#include "platform/errors.h"

namespace zivora::clips {

std::string qr_svg(std::string_view text) {
  // The library reads a C string, so the view is copied to gain its terminating zero.
  const std::string terminated(text);
  // Mixed modes where they save room; case kept, since tokens are
  // case-sensitive.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) throw InvalidValue("Texto demasiado largo para un código QR");

  const int width = code->width;
  // A symbol 21 modules wide gives (21 + 2 * 4) * 8 = 232 pixels.
  const std::string side = std::to_string((width + 2 * kQuietZone) * kModuleSize);
  std::string path;
  // One rectangle per run of dark modules in a row keeps the path short.
  for (int y = 0; y < width; ++y) {
    int x = 0;
    while (x < width) {
      // Only the lowest bit of a module's byte tells dark from light; the others must be masked
      // out.
      if (!(code->data[y * width + x] & 1)) {
        ++x;
        continue;
      }
      const int run_start = x;
      while (x < width && (code->data[y * width + x] & 1)) ++x;
      const int run = (x - run_start) * kModuleSize;
      // Seven dark modules from the top left corner give "M32 32h56v8h-56z".
      path += "M" + std::to_string((run_start + kQuietZone) * kModuleSize) + " " +
              std::to_string((y + kQuietZone) * kModuleSize) + "h" + std::to_string(run) + "v" +
              std::to_string(kModuleSize) + "h-" + std::to_string(run) + "z";
    }
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + side + "\" height=\"" + side +
         "\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace zivora::clips
