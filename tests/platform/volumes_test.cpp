// Which mounts are drives for recordings, judged on a given mount table.
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using platform::Mount;

TEST(Volumes, OnlyLocalDiskFileSystemsAreDrives) {
  const std::vector<Mount> table = {
      {"/dev/sda1", "/", "ext4"},
      {"proc", "/proc", "proc"},
      {"tmpfs", "/tmp", "tmpfs"},
      {"/dev/sdb1", "/media/usb", "vfat"},
      {"//server/share", "/mnt/share", "cifs"},
      {"/dev/sr0", "/media/cdrom", "iso9660"},
      {"overlay", "/var/lib/box", "overlay"},
      // A later mount on the same point hides the disk below it.
      {"/dev/sdc1", "/srv/hidden", "ext4"},
      {"tmpfs", "/srv/hidden", "tmpfs"},
  };
  std::vector<std::string> roots;
  for (const platform::Drive& drive : platform::local_drives(table))
    roots.push_back(drive.root.string());
  EXPECT_EQ(roots, (std::vector<std::string>{"/", "/media/usb"}));

  const struct {
    const char* path;
    const char* drive;  // "" for none
  } cases[] = {
      {"/home/mesa/videos", "/"},   {"/media/usb/videos", "/media/usb"},
      {"/media/usb", "/media/usb"}, {"/media/usb-old/videos", "/"},  // whole components only
      {"/media/usb/../usb2", "/"},  {"/tmp/videos", ""},
      {"/mnt/share/videos", ""},    {"/media/cdrom", ""},
      {"/srv/hidden/videos", ""},
  };
  for (const auto& c : cases) {
    const auto drive = platform::local_drive_of(c.path, table);
    EXPECT_EQ(drive ? drive->root.string() : "", c.drive) << c.path;
  }
}

TEST(Volumes, ANameTooLongForTheDriveIsNoLink) {
  TempDir dir;
  EXPECT_FALSE(platform::is_link_or_mount_point(dir.path() / std::string(300, 'x')));
  EXPECT_FALSE(platform::is_link_or_mount_point(dir.path() / std::string(300, 'x') / "videos"));
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  EXPECT_TRUE(platform::is_link_or_mount_point(dir.path() / "link"));
}

TEST(Volumes, FreeBytesCountWhatIsKeptBackFromAccounts) {
  TempDir dir;
  const platform::VolumeSpace space = platform::volume_space(dir.path());
  const std::uintmax_t free = platform::volume_free_bytes(dir.path());
  // Other writers may take or give back a little between the two readings.
  EXPECT_GE(free + (std::uintmax_t(64) << 20), space.free);
  EXPECT_LE(free, space.total);
  EXPECT_ANY_THROW(platform::volume_free_bytes(dir.path() / "missing"));
}

}  // namespace
}  // namespace zivora::testing
