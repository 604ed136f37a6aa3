/*
 * Seals texts and unseals them again, checking that a result opens only with the same key folder
 * and machine identifier. Each test builds an Account in its own temporary folder and takes
 * sealers from it, so state passes between sealers through the files on disk, above all
 * master.key. The last test instead changes the process environment and puts it back.
 */
#include "platform/sealer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zivora::platform {
namespace {

using testing::TempDir;

// A user's key folder and a machine identifier, both in a temporary folder.
struct Account {
  TempDir home;
  // Built from home, so it must stay declared after it: members are initialized in declaration
  // order.
  std::filesystem::path machine_id = home / "machine-id";

  explicit Account(const std::string& machine = "3d1219c7c4c5404aaa1f6d2a48adfda4") {
    testing::write_file(machine_id, machine + "\n");
  }
  // Gives a new Sealer over the same two paths at each call, so a test that calls it twice shows
  // that what was sealed can be opened by another instance.
  Sealer sealer() const { return Sealer(home / "seal", machine_id); }
};

TEST(SealerTest, UnsealsWhatItSealedAndHidesIt) {
  Account account;
  const Sealer sealer = account.sealer();
  const std::vector<std::string> inputs = {
      "", "a", "contraseña del dueño", std::string("\0binary\xFF\0", 9), std::string(200000, 'z')};
  for (const auto& input : inputs) {
    const std::optional<std::string> sealed = sealer.seal(input);
    ASSERT_TRUE(sealed.has_value());
    // Short inputs are left out because an empty string is found at position 0 of any text, and a
    // lone "a" could turn up in the sealed bytes by chance. The 9-byte binary input is searched
    // for whole, since substr stops at its end.
    if (input.size() > 3) {
      EXPECT_EQ(sealed->find(input.substr(0, 16)), std::string::npos);
    }
    EXPECT_EQ(sealer.unseal(*sealed), input);
  }
  EXPECT_NE(sealer.seal("same"), sealer.seal("same")) << "each seal uses a fresh nonce";
}

TEST(SealerTest, MasterKeyIsPrivateToTheUserAndMadeOnce) {
  Account account;
  const std::string sealed = *account.sealer().seal("x");
  const auto folder = account.home / "seal";
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder / "master.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  const std::string key = testing::read_file(folder / "master.key");

  // Later sealers, also several at once, reuse the same key.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { account.sealer().seal("y"); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(testing::read_file(folder / "master.key"), key);
  EXPECT_EQ(account.sealer().unseal(sealed), "x");
}

TEST(SealerTest, FirstSealersRacingAgreeOnOneKey) {
  Account account;
  std::vector<std::optional<std::string>> sealed(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // i is captured by value because the loop goes on changing it; each thread writes its own
    // element of a vector already at full size, so no lock is needed.
    threads.emplace_back([&, i] { sealed[i] = account.sealer().seal("race"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& text : sealed) {
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(account.sealer().unseal(*text), "race");
  }
}

TEST(SealerTest, AnythingButTheSameAccountOnTheSameMachineFails) {
  Account account;
  const std::string sealed = *account.sealer().seal("secreto");

  Account other_user;  // same machine, another key folder
  EXPECT_EQ(other_user.sealer().unseal(sealed), std::nullopt);
  Sealer other_machine(account.home / "seal", other_user.home / "other-id");
  testing::write_file(other_user.home / "other-id", "ffffffffffffffffffffffffffffffff\n");
  EXPECT_EQ(other_machine.unseal(sealed), std::nullopt);

  std::string damaged = sealed;
  // Flips one bit and keeps the length, so the refusal cannot come from a size check.
  damaged[damaged.size() - 1] ^= 0x01;
  std::string other_format = sealed;
  other_format[0] = 2;
  for (const std::string& text : {damaged, other_format, sealed.substr(0, sealed.size() - 1),
                                  sealed.substr(0, 28), std::string()}) {
    EXPECT_EQ(account.sealer().unseal(text), std::nullopt) << text.size();
  }

  EXPECT_EQ(Sealer(account.home / "seal", account.home / "missing-id").seal("x"), std::nullopt);
}

TEST(SealerTest, UnsealingNeverMakesAKey) {
  Account account;
  EXPECT_EQ(account.sealer().unseal(std::string(64, 'a')), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(account.home / "seal" / "master.key"));
}

TEST(SealerTest, DefaultKeyFolderFollowsTheUsersConfiguration) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate what getenv returned; the pointers are
  // later only tested for null.
  const std::string config = saved_config ? saved_config : "";
  const std::string home = saved_home ? saved_home : "";

  setenv("XDG_CONFIG_HOME", "/tmp/config-here", 1);
  EXPECT_EQ(Sealer::default_key_folder(), "/tmp/config-here/korvane-zivora-seal");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/tmp/home-here", 1);
  EXPECT_EQ(Sealer::default_key_folder(), "/tmp/home-here/.config/korvane-zivora-seal");
  // A relative folder is not a base directory: the home folder's stands.
  setenv("XDG_CONFIG_HOME", "config-here", 1);
  EXPECT_EQ(Sealer::default_key_folder(), "/tmp/home-here/.config/korvane-zivora-seal");
  unsetenv("XDG_CONFIG_HOME");

  if (saved_config) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (saved_home) {
    // HOME still holds the test's folder here, so one that was unset at the start has to be
    // removed again; XDG_CONFIG_HOME is already unset by now.
    setenv("HOME", home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace zivora::platform
