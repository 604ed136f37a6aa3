// The one reading of a media volume's room and of the room every writer of
// media leaves free there.
#include "shared/media/media_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace zivora::media {
namespace {

TEST(MediaSpace, TheFloorIsMinimumFreeMBInBytes) {
  struct Case {
    const char* name;
    json::Value config;
    std::optional<std::uintmax_t> bytes;  // none: refused
  };
  const Case cases[] = {
      {"absent", json::Value::object(), 512ull * 1048576},
      {"whole megabytes", {{"minimumFreeMB", 2048}}, 2147483648ull},
      {"a fraction", {{"minimumFreeMB", 0.5}}, 524288},
      {"none kept", {{"minimumFreeMB", 0}}, 0},
      {"past every volume", {{"minimumFreeMB", 1e300}}, UINTMAX_MAX},
      {"negative", {{"minimumFreeMB", -1}}, std::nullopt},
      {"text", {{"minimumFreeMB", "512"}}, std::nullopt},
      {"null", {{"minimumFreeMB", nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.bytes) {
      EXPECT_EQ(minimum_free_bytes(c.config), *c.bytes) << c.name;
    } else {
      EXPECT_THROW(minimum_free_bytes(c.config), TypeError) << c.name;
    }
  }
}

// A volume of a known size: its room is what this account may write, and
// a folder that is gone cannot be asked.
TEST(MediaSpace, TheRoomOfAVolumeIsWhatThisAccountMayWrite) {
  testing::TempDir temp;
  std::string why;
  std::optional<testing::SmallVolume> volume =
      testing::SmallVolume::mount(temp.path() / "unidad", 8u << 20, why);
  if (!volume) GTEST_SKIP() << why;
  const platform::VolumeSpace room = volume_room(volume->folder());
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(volume->folder().c_str(), &figures), 0);
  EXPECT_EQ(room.total, 8u << 20);
  EXPECT_EQ(room.free, static_cast<std::uintmax_t>(figures.f_bavail) * figures.f_frsize);
  EXPECT_THROW(volume_room(temp.path() / "no-existe"), OsError);
}

}  // namespace
}  // namespace zivora::media
