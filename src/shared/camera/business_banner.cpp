/*
 * Builds a transparent strip with a business name on the left and a logo and fixed mark on the
 * right, and the ffmpeg arguments that lay it over a camera picture. overlay_arguments asks
 * capture_overlay for a PNG; that reads the business record, derives a cache file name from it and
 * calls render_banner when no such file exists. Drawing mixes text and logo into one RGBA byte
 * buffer, with ImageMagick supplying glyph masks, the resized logo and the encoding. With no
 * record, or after a std::exception, the arguments select the plain picture.
 */
#include <Magick++.h>

#include <cmath>
#include <mutex>

#include "common/file_bytes.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "shared/camera/text_rules.h"
#include "shared/camera/watermark.h"

namespace zivora::camera {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kWidth = 1920;
constexpr std::size_t kHeight = 92;
constexpr double kFontSize = 28;
constexpr double kTextTop = 35;
constexpr double kNameLeft = 28;
// The name starts at x = 28, so at its widest it ends at 978. The mark's right edge, 1892, leaves
// the same 28 pixel margin (1920 - 28).
constexpr double kWidestName = 950;
constexpr double kMarkRight = 1892;
constexpr int kLogoBox = 46;
constexpr double kLogoOpacity = 0.55;
// Measured from the logo's left edge to the mark's left edge, so a logo of the full 46 pixels
// leaves 58 - 46 = 12 pixels clear.
constexpr int kLogoGap = 58;
constexpr int kLogoTop = 24;
constexpr const char* kMark = "ZIVORA Z9Q";
constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026

struct Rgba {
  std::uint8_t r, g, b, a;
};
constexpr Rgba kTextFill{255, 255, 255, 140};
constexpr Rgba kTextOutline{0, 0, 0, 70};

// metrics_of, coverage and composite_logo rely on the library being initialised already, so
// banner_text_width and render_banner call this first. call_once makes concurrent first callers
// wait for a single initialisation.
void ensure_magick() {
  static std::once_flag once;
  std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}

// The order of the list is the preference. The error_code overload turns a path that cannot be
// examined into a skip, so the exception comes only when the list is empty or exhausted.
fs::path chosen_font(const std::vector<fs::path>& fonts) {
  for (const auto& font : fonts) {
    std::error_code error;
    if (fs::is_regular_file(font, error)) return font;
  }
  throw InvalidValue("Falta una fuente legible para la marca de agua");
}

// Text metrics depend on font and size, not on the surface, so a 1x1 image is enough. The size
// must stay the one coverage draws with, or measured widths would not match the drawn text.
Magick::TypeMetric metrics_of(const std::string& text, const fs::path& font) {
  Magick::Image probe(Magick::Geometry(1, 1), Magick::Color("black"));
  probe.font(font.string());
  probe.fontPointsize(kFontSize);
  Magick::TypeMetric metrics;
  probe.fontTypeMetrics(text, &metrics);
  return metrics;
}

// Canvas pixels, straight (not premultiplied) RGBA, row by row.
using Pixels = std::vector<std::uint8_t>;

// How much of each canvas pixel the text covers (0..255), drawn with its top
// at `top`; with `outline`, the glyphs widened by one pixel all round.
std::vector<std::uint8_t> coverage(const std::string& text, const fs::path& font, double left,
                                   double top, bool outline) {
  Magick::Image mask(Magick::Geometry(kWidth, kHeight), Magick::Color("black"));
  mask.font(font.string());
  mask.fontPointsize(kFontSize);
  mask.fillColor(Magick::Color("white"));
  mask.strokeColor(outline ? Magick::Color("white") : Magick::Color("none"));
  // A stroke is centred on the glyph edge, so a width of 2 reaches one pixel outwards.
  mask.strokeWidth(outline ? 2.0 : 0.0);
  // DrawableText takes the baseline as its y, so the ascent converts the wanted top edge into it.
  const double baseline = top + metrics_of(text, font).ascent();
  mask.draw(Magick::DrawableText(left, baseline, text, "UTF-8"));
  std::vector<std::uint8_t> amounts(kWidth * kHeight);
  // White on black keeps the three colour channels equal, so red alone gives the coverage.
  mask.write(0, 0, kWidth, kHeight, "R", Magick::CharPixel, amounts.data());
  return amounts;
}

// Each covered pixel takes the coverage-weighted mix of the colour and what
// was there, alpha included.
void paint(Pixels& canvas, const std::vector<std::uint8_t>& amounts, Rgba colour) {
  const std::uint8_t target[4] = {colour.r, colour.g, colour.b, colour.a};
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    // A coverage of 51 is a weight of 0.2: over outline pixel (0, 0, 0, 70) the white fill gives
    // colour 0 * 0.8 + 255 * 0.2 = 51 and alpha 70 * 0.8 + 140 * 0.2 = 84. Full coverage replaces
    // the pixel outright.
    const double weight = amounts[i] / 255.0;
    if (weight == 0) continue;
    for (int channel = 0; channel < 4; ++channel) {
      std::uint8_t& value = canvas[i * 4 + channel];
      value =
          static_cast<std::uint8_t>(std::lround(value * (1 - weight) + target[channel] * weight));
    }
  }
}

// The outline mask also covers the glyph itself, so it has to be painted first; the fill then
// replaces its middle and leaves the dark rim.
void draw_text(Pixels& canvas, const std::string& text, const fs::path& font, double left) {
  paint(canvas, coverage(text, font, left, kTextTop, true), kTextOutline);
  paint(canvas, coverage(text, font, left, kTextTop, false), kTextFill);
}

// The name, shortened with "…" until its width is at most 950 pixels.
std::string fitted_name(const std::string& name, const fs::path& font) {
  // Cutting code points rather than bytes keeps multi-byte characters whole. A name that does not
  // decode gives an empty list, which skips the loop and returns the name unchanged.
  std::u32string points = code_points(name).value_or(std::u32string());
  std::string text = name;
  while (banner_text_width(text, font) > kWidestName && !points.empty()) {
    // The first pass drops two characters and adds the mark, "ABCDEF" to "ABCD…". Later passes
    // drop the old mark and one more character, giving "ABC…".
    points.resize(points.size() >= 2 ? points.size() - 2 : 0);
    points.push_back(U'\u2026');
    text = to_utf8(points);
    if (points.size() == 1) break;  // nothing left to take away but the mark
  }
  return text;
}

// The size that fits within the box keeping the aspect ratio as closely as
// whole pixels allow; a logo that already fits keeps its size.
std::pair<int, int> fitted_size(int width, int height) {
  if (width <= kLogoBox && height <= kLogoBox) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  int x = kLogoBox, y = kLogoBox;
  auto closest = [](double value, auto error) {
    const double low = std::floor(value), high = std::ceil(value);
    // The lower limit of 1 keeps a very thin logo visible: 460x2 has aspect 230, 46 / 230 = 0.2
    // rounds to 0 here, and the result is raised to 1.
    return static_cast<int>(std::max(error(low) <= error(high) ? low : high, 1.0));
  };
  // The box is square, so this is true for a logo no wider than it is tall: height stays 46 and
  // width shrinks. A 200x100 logo takes the other branch and becomes 46x23.
  if (static_cast<double>(x) / y >= aspect)
    x = closest(y * aspect, [&](double n) { return std::fabs(aspect - n / y); });
  else
    y = closest(x / aspect, [&](double n) { return n == 0 ? 0 : std::fabs(aspect - x / n); });
  return {x, y};
}

// Rounds to the nearest integer, halves to the even neighbour (16.5 -> 16).
double half_even(double value) {
  const double down = std::floor(value);
  const double fraction = value - down;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(down, 2.0) != 0)) return down + 1;
  return down;
}

void composite_logo(Pixels& canvas, const fs::path& logo_file, int left) {
  Magick::Image logo;
  logo.quiet(true);
  logo.read(logo_file.string());
  const int width = static_cast<int>(logo.columns());
  const int height = static_cast<int>(logo.rows());
  Pixels pixels(static_cast<std::size_t>(width) * height * 4);
  logo.write(0, 0, width, height, "RGBA", Magick::CharPixel, pixels.data());

  // Crop to the pixels that are not fully transparent (a blank logo stays whole).
  int min_x = width, min_y = height, max_x = -1, max_y = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3] != 0) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
  Magick::Image shaped(width, height, "RGBA", Magick::CharPixel, pixels.data());
  // Both bounds are inclusive, hence the + 1. max_x is still -1 when no pixel had any alpha.
  if (max_x >= 0) shaped.crop(Magick::Geometry(max_x - min_x + 1, max_y - min_y + 1, min_x, min_y));
  // Cropping leaves the old offset in the page geometry; clearing it makes the trimmed corner the
  // origin.
  shaped.page(Magick::Geometry(0, 0, 0, 0));
  const auto [fit_width, fit_height] =
      fitted_size(static_cast<int>(shaped.columns()), static_cast<int>(shaped.rows()));
  if (fit_width != static_cast<int>(shaped.columns()) ||
      fit_height != static_cast<int>(shaped.rows())) {
    shaped.filterType(Magick::LanczosFilter);
    Magick::Geometry exact(fit_width, fit_height);
    // In Magick++ this flag means ignoring the aspect ratio. Without it resize could choose
    // another size than the one the fitted buffer is allocated for.
    exact.aspect(true);
    shaped.resize(exact);
  }
  Pixels fitted(static_cast<std::size_t>(fit_width) * fit_height * 4);
  shaped.write(0, 0, fit_width, fit_height, "RGBA", Magick::CharPixel, fitted.data());

  for (int y = 0; y < fit_height; ++y) {
    for (int x = 0; x < fit_width; ++x) {
      const int cx = left + x, cy = kLogoTop + y;
      if (cx < 0 || cy < 0 || cx >= static_cast<int>(kWidth) || cy >= static_cast<int>(kHeight))
        continue;
      const std::uint8_t* source = &fitted[(static_cast<std::size_t>(y) * fit_width + x) * 4];
      std::uint8_t* target = &canvas[(static_cast<std::size_t>(cy) * kWidth + cx) * 4];
      // An opaque logo pixel gets 255 * 0.55 = 140.25, rounded to 140, the same alpha as the text
      // fill.
      const double source_alpha = half_even(source[3] * kLogoOpacity) / 255.0;
      const double target_alpha = target[3] / 255.0;
      const double alpha = source_alpha + target_alpha * (1 - source_alpha);
      for (int channel = 0; channel < 3; ++channel) {
        // Straight alpha needs the weighted colours divided by the resulting alpha. Where both
        // pixels are fully transparent that alpha is 0, and the test avoids the division.
        const double mixed = alpha == 0 ? 0
                                        : (source[channel] * source_alpha +
                                           target[channel] * target_alpha * (1 - source_alpha)) /
                                              alpha;
        target[channel] = static_cast<std::uint8_t>(std::lround(mixed));
      }
      target[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
}

}  // namespace

std::vector<fs::path> banner_fonts(const fs::path& program_folder) {
  return {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
          program_folder / "web" / "watermark-font.ttf"};
}

double banner_text_width(const std::string& text, const fs::path& font) {
  ensure_magick();
  return metrics_of(text, font).textWidth();
}

fs::path render_banner(const std::string& name, const fs::path& logo, const fs::path& target,
                       const std::vector<fs::path>& fonts) {
  ensure_magick();
  const fs::path font = chosen_font(fonts);
  Pixels canvas(kWidth * kHeight * 4, 0);

  draw_text(canvas, fitted_name(name, font), font, kNameLeft);
  // Rounding the width down gives a whole pixel start: a width of 200.6 puts the mark at 1692 and
  // the logo at 1692 - 58 = 1634.
  const double mark_left = kMarkRight - std::floor(banner_text_width(kMark, font));
  draw_text(canvas, kMark, font, mark_left);
  composite_logo(canvas, logo, static_cast<int>(mark_left) - kLogoGap);

  // Creates just the last folder level and accepts one that exists; its parent must already be
  // there.
  fs::create_directory(target.parent_path());
  fs::path partial = target;
  // The image is written beside the target and renamed once complete, because capture_overlay
  // takes the existence of the target as proof of a finished banner.
  partial.replace_extension(".partial.png");
  Magick::Image image(kWidth, kHeight, "RGBA", Magick::CharPixel, canvas.data());
  image.quiet(true);
  image.depth(8);
  // The PNG32 prefix forces eight-bit RGBA, so the encoder cannot pick a format that drops the
  // alpha channel.
  image.write("PNG32:" + partial.string());
  fs::rename(partial, target);
  return target;
}

std::optional<fs::path> capture_overlay(const WatermarkSources& sources) {
  try {
    const auto record = business_display(sources);
    if (!record) return std::nullopt;
    const fs::path logo = sources.program_folder / "web" / "zivora-watermark-logo.png";
    const std::string business_id = record->at("businessId").get<std::string>();
    const std::string name = record->at("name").get<std::string>();
    // The logo's bytes are part of the key, so a new logo, like a new name or business, leads to a
    // different file name. This also means the logo is read even when the banner is cached.
    const std::string cache_input = business_id + "\n" + name + read_file_bytes(logo);
    const fs::path banner =
        sources.data / "watermark-cache" / (sha256_hex(cache_input).substr(0, 24) + ".png");
    std::error_code error;
    if (!fs::is_regular_file(banner, error))
      render_banner(name, logo, banner,
                    sources.fonts.empty() ? banner_fonts(sources.program_folder) : sources.fonts);
    return banner;
  } catch (const std::exception&) {
    if (sources.performance_event)
      sources.performance_event("watermark_business_unavailable", "warning");
    return std::nullopt;
  }
}

// The banner is addressed as input 1 and the camera as input 0, so these arguments must follow
// exactly one earlier input. The filter scales the banner to the camera's width in proportion and
// puts it on the bottom edge: at 1280 wide, the 92 pixel strip becomes about 61 high.
std::vector<std::string> capture_filter(const fs::path& path) {
  return {
      "-loop",
      "1",
      "-framerate",
      "1",
      "-i",
      path.string(),
      "-filter_complex_threads",
      "1",
      "-filter_complex",
      "[1:v][0:v]scale2ref=w=iw:h=ow/mdar[wm][base];[base][wm]overlay=0:H-h:format=yuv420[marked]",
      "-map",
      "[marked]"};
}

std::vector<std::string> overlay_arguments(const WatermarkSources& sources) {
  if (const auto banner = capture_overlay(sources)) return capture_filter(*banner);
  return {"-map", "0:v:0"};
}

}  // namespace zivora::camera
