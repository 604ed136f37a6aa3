#include "shared/camera/watermark.h"

#include <Magick++.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "camera/error_message.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/identity_errors.h"
#include "identity/fake_key_store.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/sealer.h"
#include "support/temp_dir.h"

namespace zivora::camera {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kBusiness = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A solid logo image of the given size and alpha.
void write_logo(const fs::path& path, int width, int height, int alpha = 255) {
  Magick::InitializeMagick(nullptr);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 200, pixels[i + 1] = 30, pixels[i + 2] = 30;
    pixels[i + 3] = static_cast<std::uint8_t>(alpha);
  }
  Magick::Image image(width, height, "RGBA", Magick::CharPixel, pixels.data());
  image.depth(8);
  fs::create_directories(path.parent_path());
  image.write("PNG32:" + path.string());
}

// The RGBA pixels of a PNG file.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  const std::uint8_t* at(int x, int y) const {
    return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  }
};
Picture read_picture(const fs::path& path) {
  Magick::Image image;
  image.read(path.string());
  Picture picture{static_cast<int>(image.columns()), static_cast<int>(image.rows()), {}};
  picture.rgba.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
  image.write(0, 0, picture.width, picture.height, "RGBA", Magick::CharPixel, picture.rgba.data());
  return picture;
}

// One installation: data folder, program folder, fake device key and a
// sealer of its own.
class BrandedTable {
 public:
  BrandedTable()
      : keys_(std::make_shared<testing::FakeKeys>()),
        installation_(dir_ / "data", {testing::fake_binding(keys_)}),
        sealer_(dir_ / "seal", machine_id()) {
    installation_.identity().create("windows");
    write_logo(dir_ / "program" / "web" / "zivora-watermark-logo.png", 200, 100);
  }

  WatermarkSources sources() {
    WatermarkSources sources{dir_ / "data", dir_ / "program", installation_};
    sources.center_profile = center_profile
                                 ? std::function<json::Value()>([this] { return *center_profile; })
                                 : std::function<json::Value()>();
    sources.performance_event = [this](std::string_view code, std::string_view severity) {
      events.push_back(std::string(code) + "/" + std::string(severity));
    };
    sources.protector = [this](std::string_view value, bool decode) {
      return identity::protect(sealer_, value, decode);
    };
    return sources;
  }

  const fs::path& root() const { return dir_.path(); }
  identity::InstallationIdentity& installation() { return installation_; }

  std::optional<json::Value> center_profile;
  std::vector<std::string> events;

 private:
  fs::path machine_id() {
    testing::write_file(dir_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
    return dir_ / "machine-id";
  }
  TempDir dir_;
  std::shared_ptr<testing::FakeKeys> keys_;
  identity::InstallationIdentity installation_;
  platform::Sealer sealer_;
};

using testing::message_of;

TEST(BusinessDisplayTest, StoredRecordReadsBackSignedAndSealed) {
  BrandedTable table;
  auto sources = table.sources();
  EXPECT_EQ(business_display(sources), std::nullopt);

  remember_business(sources, kBusiness, "  Billar Ñandú  ");
  const auto record = business_display(sources);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["kind"], "zivora.business-display.v1");
  EXPECT_EQ((*record)["installationId"], table.installation().installation_id());
  EXPECT_EQ((*record)["businessId"], kBusiness);
  EXPECT_EQ((*record)["name"], "Billar Ñandú");
  EXPECT_EQ((*record)["source"], "authenticated-central-context");
  EXPECT_TRUE((*record)["updatedAt"].is_number_integer());

  const std::string file = testing::read_file(business_display_file(sources));
  EXPECT_TRUE(file.starts_with(R"({"encrypted":")"));
  EXPECT_EQ(file.find("Billar"), std::string::npos);

  remember_business(sources, "------------------------------------", "Otro nombre");
  EXPECT_EQ((*business_display(sources))["name"], "Otro nombre");
}

TEST(BusinessDisplayTest, IdentifierAndNameRules) {
  BrandedTable table;
  auto sources = table.sources();
  for (const json::Value& id :
       {json::Value("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), json::Value(kBusiness.substr(1)),
        json::Value(kBusiness + "0"), json::Value(5)})
    EXPECT_EQ(message_of<InvalidValue>([&] { remember_business(sources, id, "Billar"); }),
              "Negocio no válido");
  const std::string bad_name = "Nombre de negocio no válido";
  for (const json::Value& name :
       {json::Value(""), json::Value(" \u3000 "), json::Value(std::string(119, 'n') + "  "),
        json::Value("Billar\n"), json::Value("Bi\tllar"), json::Value(nullptr)})
    EXPECT_EQ(message_of<InvalidValue>([&] { remember_business(sources, kBusiness, name); }),
              bad_name);
  EXPECT_FALSE(fs::exists(business_display_file(sources)));
  EXPECT_NO_THROW(remember_business(sources, kBusiness, std::string(120, 'n')));
}

TEST(BusinessDisplayTest, ForeignOrMismatchedRecordsAreRefused) {
  BrandedTable table;
  auto sources = table.sources();
  remember_business(sources, kBusiness, "Billar");

  table.center_profile = json::Value{{"scope", {{"business_id", nullptr}}}};
  EXPECT_TRUE(business_display(table.sources()));
  table.center_profile = json::Value{{"scope", {{"business_id", kBusiness}}}};
  EXPECT_TRUE(business_display(table.sources()));
  table.center_profile = json::Value{{"scope", {{"business_id", "other"}}}};
  EXPECT_EQ(message_of<InvalidValue>([&] { business_display(table.sources()); }),
            "Negocio de marca no coincide");
  table.center_profile.reset();

  // A record stored by another installation, copied here.
  BrandedTable other;
  auto other_sources = other.sources();
  other_sources.protector = sources.protector;
  remember_business(other_sources, kBusiness, "Billar ajeno");
  fs::copy_file(business_display_file(other_sources), business_display_file(sources),
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(message_of<InvalidValue>([&] { business_display(sources); }),
            "Identidad de marca no válida");
}

TEST(BusinessDisplayTest, FileLimits) {
  BrandedTable table;
  auto sources = table.sources();
  const fs::path file = business_display_file(sources);
  remember_business(sources, kBusiness, "Billar");
  std::string content = testing::read_file(file);
  content.pop_back();  // the closing brace
  const std::string exact = content + std::string(20000 - content.size() - 1, ' ') + "}";
  testing::write_file(file, exact);
  EXPECT_TRUE(business_display(sources));
  testing::write_file(file, exact + " ");
  EXPECT_EQ(business_display(sources), std::nullopt);

  fs::remove(file);
  testing::write_file(file.parent_path() / "real", exact);
  fs::create_symlink(file.parent_path() / "real", file);
  EXPECT_EQ(business_display(sources), std::nullopt);
}

TEST(BannerTest, LayoutOfNameMarkAndLogo) {
  TempDir dir;
  const auto fonts = banner_fonts(dir.path());
  write_logo(dir / "logo.png", 200, 100);
  const fs::path target = dir / "cache" / "banner.png";
  EXPECT_EQ(render_banner("Billar 100% Ñandú", dir / "logo.png", target, fonts), target);
  EXPECT_FALSE(fs::exists(dir / "cache" / "banner.partial.png"));

  const Picture banner = read_picture(target);
  ASSERT_EQ(banner.width, 1920);
  ASSERT_EQ(banner.height, 92);
  EXPECT_EQ(banner.at(0, 0)[3], 0);
  EXPECT_EQ(banner.at(1919, 91)[3], 0);

  // Glyph interiors carry the fill, outlines the dark colour, nothing else the text.
  int fill = 0, outline = 0;
  int min_x = 1920, max_x = 0, min_y = 92;
  for (int y = 0; y < 92; ++y)
    for (int x = 0; x < 900; ++x) {
      const auto* p = banner.at(x, y);
      if (p[3] == 0) continue;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y);
      if (p[0] == 255 && p[3] == 140) ++fill;
      if (p[0] == 0 && p[3] == 70) ++outline;
    }
  EXPECT_GT(fill, 100);
  EXPECT_GT(outline, 100);
  EXPECT_GE(min_x, 26);
  EXPECT_LE(min_x, 32);
  EXPECT_GE(min_y, 34);

  // The mark ends 28 pixels before the right edge; the 200x100 logo became
  // 46x23 with alpha 140, its right edge 58 pixels left of the mark.
  const int mark_x = 1892 - static_cast<int>(banner_text_width("ZIVORA Z9Q", fonts.front()));
  const int logo_x = mark_x - 58;
  EXPECT_EQ(banner.at(logo_x, 24)[3], 140);
  EXPECT_EQ(banner.at(logo_x + 45, 24 + 22)[3], 140);
  EXPECT_EQ(banner.at(logo_x + 46, 30)[3], 0);
  EXPECT_EQ(banner.at(logo_x, 24 + 23)[3], 0);
  EXPECT_EQ(banner.at(logo_x - 1, 30)[3], 0);
  int rightmost = 0;
  for (int y = 0; y < 92; ++y)
    for (int x = 1800; x < 1920; ++x)
      if (banner.at(x, y)[3] != 0) rightmost = std::max(rightmost, x);
  EXPECT_GE(rightmost, 1885);
  EXPECT_LE(rightmost, 1894);
}

TEST(BannerTest, LogosAreCroppedShrunkAndFaded) {
  TempDir dir;
  const auto fonts = banner_fonts(dir.path());
  struct Case {
    int width, height, alpha;
    int drawn_width, drawn_height, drawn_alpha;
  };
  for (const auto& c : std::vector<Case>{
           {30, 20, 255, 30, 20, 140}, {46, 46, 30, 46, 46, 16}, {200, 100, 255, 46, 23, 140}}) {
    write_logo(dir / "logo.png", c.width, c.height, c.alpha);
    render_banner("B", dir / "logo.png", dir / "banner.png", fonts);
    const Picture banner = read_picture(dir / "banner.png");
    const int logo_x = 1892 - static_cast<int>(banner_text_width("ZIVORA Z9Q", fonts.front())) - 58;
    EXPECT_EQ(banner.at(logo_x, 24)[3], c.drawn_alpha) << c.width;
    EXPECT_EQ(banner.at(logo_x + c.drawn_width - 1, 24 + c.drawn_height - 1)[3], c.drawn_alpha);
    EXPECT_EQ(banner.at(logo_x + c.drawn_width, 24)[3], 0) << c.width;
    EXPECT_EQ(banner.at(logo_x, 24 + c.drawn_height)[3], 0) << c.width;
  }
  // A fully transparent logo is drawn whole: it adds nothing.
  write_logo(dir / "logo.png", 60, 60, 0);
  EXPECT_NO_THROW(render_banner("B", dir / "logo.png", dir / "banner.png", fonts));
  EXPECT_EQ(message_of<InvalidValue>(
                [&] { render_banner("B", dir / "logo.png", dir / "b.png", {dir / "none.ttf"}); }),
            "Falta una fuente legible para la marca de agua");
}

TEST(BannerTest, LongNamesAreShortenedWithOneMark) {
  TempDir dir;
  const auto fonts = banner_fonts(dir.path());
  const fs::path& font = fonts.front();
  write_logo(dir / "logo.png", 10, 10);
  // The widest name that fits whole, and one character more.
  std::string fits;
  while (banner_text_width(fits + "W", font) <= 950) fits += "W";
  const std::string wider = fits + "W";
  ASSERT_GT(banner_text_width(wider, font), 950);
  ASSERT_LE(banner_text_width(fits, font), 950);

  auto drawn_extent = [&](const std::string& name) {
    render_banner(name, dir / "logo.png", dir / "banner.png", fonts);
    const Picture banner = read_picture(dir / "banner.png");
    int right = 0;
    for (int y = 0; y < 92; ++y)
      for (int x = 0; x < 1500; ++x)
        if (banner.at(x, y)[3] != 0) right = std::max(right, x);
    return right;
  };
  const int whole = drawn_extent(fits);
  const int shortened = drawn_extent(wider);
  const int very_long = drawn_extent(std::string(500, 'W'));
  EXPECT_GT(whole, 28 + 900);
  EXPECT_LE(shortened, 28 + 952);
  EXPECT_LE(very_long, 28 + 952);
  EXPECT_GT(very_long, 28 + 850);
}

// Records a few seconds of testsrc through the capture's encoder with the
// banner overlay, as the capture lays it out, and returns one frame.
Picture recorded_frame(const TempDir& dir, const std::vector<std::string>& overlay) {
  std::vector<std::string> argv{
      "ffmpeg", "-hide_banner", "-loglevel", "error",
      "-f",     "lavfi",        "-i",        "testsrc=size=640x360:rate=10:duration=2"};
  argv.insert(argv.end(), overlay.begin(), overlay.end());
  // The looped banner never ends by itself; the camera here does.
  for (const char* argument : {"-frames:v", "20", "-an", "-c:v", "libx264", "-preset", "ultrafast",
                               "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-f", "mpegts", "-y"})
    argv.emplace_back(argument);
  argv.push_back((dir / "part.ts").string());
  const auto recorded = platform::run(argv, std::chrono::seconds(60));
  EXPECT_EQ(recorded.exit_code, 0) << recorded.stderr_tail;
  const auto frame = platform::run(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", (dir / "part.ts").string(), "-ss", "1",
       "-frames:v", "1", "-y", (dir / "frame.png").string()},
      std::chrono::seconds(60));
  EXPECT_EQ(frame.exit_code, 0) << frame.stderr_tail;
  return read_picture(dir / "frame.png");
}

TEST(CaptureOverlayTest, StoredRecordPutsTheBannerAtTheBottomOfRecordedFrames) {
  BrandedTable table;
  auto sources = table.sources();
  remember_business(sources, kBusiness, "Billar Central");
  const auto banner = capture_overlay(sources);
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->parent_path(), table.root() / "data" / "watermark-cache");
  EXPECT_EQ(banner->filename().string().size(), 24u + 4u);
  EXPECT_TRUE(table.events.empty());

  const auto filter = capture_filter(*banner);
  EXPECT_EQ(filter, (std::vector<std::string>{
                        "-loop", "1", "-framerate", "1", "-i", banner->string(),
                        "-filter_complex_threads", "1", "-filter_complex",
                        "[1:v][0:v]scale2ref=w=iw:h=ow/mdar[wm][base];[base][wm]overlay=0:H-h:"
                        "format=yuv420[marked]",
                        "-map", "[marked]"}));

  EXPECT_EQ(overlay_arguments(sources), filter);

  TempDir work;
  const Picture marked = recorded_frame(work, overlay_arguments(sources));
  TempDir plain_dir;
  const Picture plain = recorded_frame(plain_dir, {"-map", "0:v:0"});
  ASSERT_EQ(marked.width, 640);
  ASSERT_EQ(marked.height, 360);
  // The banner is 640 * 92 / 1920 = 30.7 rows high along the bottom edge;
  // above it the picture is untouched.
  auto difference = [&](int top, int bottom) {
    long total = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = 0; x < 640; ++x)
        for (int c = 0; c < 3; ++c) total += std::abs(marked.at(x, y)[c] - plain.at(x, y)[c]);
    return total / ((bottom - top) * 640);
  };
  EXPECT_GE(difference(360 - 30, 360), 4);
  EXPECT_LE(difference(0, 360 - 40), 1);
}

TEST(CaptureOverlayTest, NoRecordOrAnUnusableOneGivesNoBanner) {
  BrandedTable table;
  EXPECT_EQ(capture_overlay(table.sources()), std::nullopt);
  EXPECT_EQ(overlay_arguments(table.sources()), (std::vector<std::string>{"-map", "0:v:0"}));
  EXPECT_TRUE(table.events.empty());

  remember_business(table.sources(), kBusiness, "Billar");
  table.center_profile = json::Value{{"scope", {{"business_id", "another-business"}}}};
  EXPECT_EQ(capture_overlay(table.sources()), std::nullopt);
  EXPECT_EQ(table.events, std::vector<std::string>{"watermark_business_unavailable/warning"});
  table.center_profile.reset();

  // A record from another installation.
  BrandedTable other;
  auto other_sources = other.sources();
  remember_business(other_sources, kBusiness, "Billar ajeno");
  auto sources = table.sources();
  fs::copy_file(business_display_file(other_sources), business_display_file(sources),
                fs::copy_options::overwrite_existing);
  table.events.clear();
  EXPECT_EQ(capture_overlay(sources), std::nullopt);
  EXPECT_EQ(table.events.size(), 1u);

  // Missing logo, or no font.
  remember_business(sources, kBusiness, "Billar");
  fs::rename(table.root() / "program" / "web" / "zivora-watermark-logo.png", table.root() / "logo");
  EXPECT_EQ(capture_overlay(sources), std::nullopt);
  fs::rename(table.root() / "logo", table.root() / "program" / "web" / "zivora-watermark-logo.png");
  sources.fonts = {table.root() / "no-font.ttf"};
  EXPECT_EQ(capture_overlay(sources), std::nullopt);
  EXPECT_EQ(table.events.size(), 3u);
  EXPECT_FALSE(fs::exists(table.root() / "data" / "watermark-cache" / "x"));
}

TEST(CaptureOverlayTest, BannersAreCachedByContent) {
  BrandedTable table;
  auto sources = table.sources();
  remember_business(sources, kBusiness, "Billar");
  const auto first = *capture_overlay(sources);
  // An existing file is used as it is, even damaged.
  testing::write_file(first, "damaged");
  EXPECT_EQ(*capture_overlay(sources), first);
  EXPECT_EQ(testing::read_file(first), "damaged");

  remember_business(sources, kBusiness, "Billar Norte");
  const auto renamed = *capture_overlay(sources);
  EXPECT_NE(renamed, first);
  EXPECT_TRUE(fs::exists(first));
  write_logo(table.root() / "program" / "web" / "zivora-watermark-logo.png", 40, 40);
  EXPECT_NE(*capture_overlay(sources), renamed);
}

}  // namespace
}  // namespace zivora::camera
