// The business banner in the camera command: drawn only from a business
// record that this installation stored and signed, never from a copied,
// altered or damaged one; the camera still starts without it.
#include <Magick++.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "capture/capture_fixture.h"
#include "capture/encoder_arguments.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/installation_identity.h"
#include "contract/identity/protect.h"
#include "shared/camera/watermark.h"
#include "table/capture/capture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBusiness = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kName = "Bar El Rincón";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

void write_logo(const fs::path& path) {
  Magick::InitializeMagick(nullptr);
  std::vector<std::uint8_t> pixels(60 * 40 * 4, 200);
  Magick::Image image(60, 40, "RGBA", Magick::CharPixel, pixels.data());
  image.depth(8);
  fs::create_directories(path.parent_path());
  image.write("PNG32:" + path.string());
}

class CaptureBannerTest : public ::testing::Test {
 protected:
  CaptureBannerTest() {
    write_logo(logo());
    json::Value config = table_config(temp.path() / "data");
    config["ffmpeg"] = kFfmpeg.string();
    sessions::StoreOptions options;
    options.program_folder = temp.path() / "program";
    store = std::make_unique<sessions::Store>(config, std::move(options));
  }

  fs::path logo() const { return temp.path() / "program" / "web" / "zivora-watermark-logo.png"; }

  camera::WatermarkSources sources(identity::InstallationIdentity& installation) {
    return {store->data, temp.path() / "program", installation};
  }

  // Signs and stores a record as the installation's own code does.
  void remember(identity::InstallationIdentity& installation, const std::string& name = kName) {
    installation.identity().create("windows");
    camera::remember_business(sources(installation), kBusiness, name);
  }

  fs::path record_file() {
    return camera::business_display_file(sources(*store->installation_identity));
  }

  // What stands between the camera input and the encoder options.
  Arguments mapping() {
    const Arguments argv = store->capture->command().argv;
    const auto input = std::find(argv.begin(), argv.end(), "testsrc2=size=1280x720:rate=30");
    const auto output = std::find(argv.begin(), argv.end(), "-an");
    EXPECT_NE(input, argv.end());
    EXPECT_NE(output, argv.end());
    return {input + 1, output};
  }

  TempDir temp;
  // The device keys and the account's seal stay inside the test's folder.
  ScopedEnv keys{"XDG_DATA_HOME", temp.path() / "keys"};
  ScopedEnv seal{"XDG_CONFIG_HOME", temp.path() / "seal"};
  std::unique_ptr<sessions::Store> store;
};

TEST_F(CaptureBannerTest, StoredRecordPutsTheBannerBetweenCameraInputAndEncoder) {
  remember(*store->installation_identity);

  const fs::path banner =
      store->data / "watermark-cache" /
      (sha256_hex(kBusiness + "\n" + kName + read_bytes(logo())).substr(0, 24) + ".png");
  Arguments expected{
      kFfmpeg.string(),
      "-hide_banner",
      "-loglevel",
      "error",
      "-re",
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=1280x720:rate=30",
      "-loop",
      "1",
      "-framerate",
      "1",
      "-i",
      banner.string(),
      "-filter_complex_threads",
      "1",
      "-filter_complex",
      "[1:v][0:v]scale2ref=w=iw:h=ow/mdar[wm][base];[base][wm]overlay=0:H-h:format=yuv420[marked]",
      "-map",
      "[marked]"};
  expected.insert(expected.end(), kEncoderOutput.begin(), kEncoderOutput.end());
  EXPECT_EQ(store->capture->command().argv, expected);
  EXPECT_TRUE(fs::is_regular_file(banner));

  // A new name reaches the command at the next start, with a banner of its own.
  remember(*store->installation_identity, "Otro Nombre");
  const Arguments renamed = mapping();
  ASSERT_EQ(renamed.size(), 12u);
  EXPECT_NE(renamed[5], banner.string());
  EXPECT_TRUE(fs::is_regular_file(renamed[5]));
}

TEST_F(CaptureBannerTest, RecordsThisInstallationCannotTrustLeaveThePictureUnmarked) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"no record", [] {}},
      {"record of another installation",
       [this] {
         identity::InstallationIdentity other(temp.path() / "other");
         remember(other);
         fs::copy_file(camera::business_display_file(sources(other)), record_file(),
                       fs::copy_options::overwrite_existing);
       }},
      {"record altered after signing",
       [this] {
         remember(*store->installation_identity);
         const json::Value stored = json::parse_strict(read_bytes(record_file()));
         json::Value signed_record =
             json::parse_strict(identity::protect(stored.at("encrypted").get<std::string>(), true));
         signed_record["payload"]["name"] = "Nombre Cambiado";
         identity::atomic_json(record_file(),
                               {{"encrypted", identity::protect(signed_record.dump())}});
       }},
      {"damaged file",
       [this] {
         fs::create_directories(record_file().parent_path());
         std::ofstream(record_file()) << "{\"encrypted\": \"no es base64\"";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store->data / "watermark-cache");
    fs::remove(record_file());
    c.arrange();
    EXPECT_EQ(mapping(), (Arguments{"-map", "0:v:0"}));
    EXPECT_FALSE(fs::exists(store->data / "watermark-cache"));
  }
}

TEST_F(CaptureBannerTest, TheBannerNamesOnlyTheBusinessOfTheTablesCenterLink) {
  json::Value config = table_config(temp.path() / "data");
  config["ffmpeg"] = kFfmpeg.string();
  const auto linked_to = [&](const json::Value& scope) {
    store.reset();
    sessions::StoreOptions options;
    options.program_folder = temp.path() / "program";
    options.center_profile = json::Value{{"profileId", "QA-PRUEBA"}, {"scope", scope}};
    store = std::make_unique<sessions::Store>(config, std::move(options));
    ASSERT_NE(store->table_center_link, nullptr);
  };
  linked_to({{"business_id", "9b2f1c1e-0d4b-4c55-8f43-7f1f2b7a0c11"}});
  remember(*store->installation_identity);
  EXPECT_EQ(mapping(), (Arguments{"-map", "0:v:0"}));

  linked_to({{"business_id", kBusiness}});
  EXPECT_EQ(mapping().size(), 12u);
  // A link bound to no business yet takes any business record.
  linked_to(json::Value::object());
  EXPECT_EQ(mapping().size(), 12u);
}

TEST_F(CaptureBannerTest, CameraProcessWithTheBannerStreams) {
  remember(*store->installation_identity);
  const capture::Capture::Reader reader = store->capture->subscribe();
  std::string stream;
  while (stream.size() < 64 * 1024) {
    const auto block = reader->take(std::chrono::seconds(20));
    ASSERT_TRUE(block.has_value()) << read_bytes(store->data / "capture.log");
    ASSERT_NE(*block, nullptr) << read_bytes(store->data / "capture.log");
    stream += **block;
  }
  store->capture->unsubscribe(reader);
  EXPECT_EQ(stream.front(), '\x47');
  EXPECT_EQ(read_bytes(store->data / "capture.log"), "");
}

}  // namespace
}  // namespace zivora::testing
