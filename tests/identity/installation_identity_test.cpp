/*
 * Checks how InstallationIdentity obtains the installation identifier from a data folder and what
 * it does when it cannot. Construction is the act under test: it makes the identity folder, then
 * reads or creates installation.json. A damaged file or a held lock shows as an empty identifier,
 * while a folder that cannot be made throws. Several tests prepare the folder first or construct
 * again over the same one, then compare the file's bytes to show that nothing was rewritten.
 */
#include "contract/identity/installation_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "identity/fake_key_store.h"
#include "identity/forked_child.h"
#include "platform/errors.h"
#include "support/temp_dir.h"

namespace zivora::identity {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Keeps the tests away from the real key storage of the user.
InstallationIdentity::Options fake_options(std::chrono::duration<double> lock_timeout = 10s) {
  // Each call makes its own FakeKeys, so two objects built on one folder share its files but no
  // keys.
  return {testing::fake_binding(std::make_shared<testing::FakeKeys>()), lock_timeout};
}

// Lower case with hyphens; the fixed 4 is the UUID version, and the 8, 9, a or b opening the
// fourth group is the variant.
const std::regex kCanonicalV4(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(InstallationIdentityTest, FirstStartWritesTheIdentifierOnceAndKeepsIt) {
  TempDir data;
  InstallationIdentity first(data.path(), fake_options());
  EXPECT_EQ(first.directory(), data / "identity");
  ASSERT_TRUE(std::regex_match(first.installation_id(), kCanonicalV4)) << first.installation_id();
  const auto file = data / "identity" / "installation.json";
  const std::string bytes = testing::read_file(file);
  EXPECT_EQ(bytes, R"({"installationId":")" + first.installation_id() + R"(","version":1})");
  const auto modified = std::filesystem::last_write_time(file);

  InstallationIdentity second(data.path(), fake_options());
  EXPECT_EQ(second.installation_id(), first.installation_id());
  EXPECT_EQ(testing::read_file(file), bytes);
  // The time catches a rewrite with identical bytes, which the comparison above cannot see.
  EXPECT_EQ(std::filesystem::last_write_time(file), modified);

  std::filesystem::remove(file);
  InstallationIdentity after_removal(data.path(), fake_options());
  EXPECT_TRUE(std::regex_match(after_removal.installation_id(), kCanonicalV4));
  // A different identifier after removal shows that it lives in the file alone and is not derived
  // from the machine or the folder.
  EXPECT_NE(after_removal.installation_id(), first.installation_id());
}

TEST(InstallationIdentityTest, AStartSweepsTheTemporariesAKilledWriterLeft) {
  TempDir data;
  // Dated an hour back so that they look abandoned, not like the files of a writer still at work.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // The first name has the form atomic_json gives its temporaries: a dot, the target's name, 16
  // hex digits and .tmp. The second lacks the dot and must go too.
  for (const char* name : {".business-display.protected.0123456789abcdef.tmp",
                           "business-display.protected.0123456789abcdef.tmp"}) {
    testing::write_file(data / "identity" / name, "{}");
    std::filesystem::last_write_time(data / "identity" / name, old);
  }
  InstallationIdentity holder(data.path(), fake_options());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data / "identity")) {
    names.push_back(entry.path().filename().string());
  }
  for (const std::string& name : names) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST(InstallationIdentityTest, ReadsTheUsualUuidFormsAndNeverRewritesThem) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // In order: upper case, no hyphens, braces, the URN prefix, and hyphens in odd places. Without
  // its hyphens, the last still gives the same 32 digits.
  const std::vector<std::string> stored = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8f-ad5bd9cb469fa16570867-728950e"};
  for (const auto& text : stored) {
    TempDir data;
    const std::string content = R"({"installationId":")" + text + R"(","version":1})";
    testing::write_file(data / "identity" / "installation.json", content);
    InstallationIdentity holder(data.path(), fake_options());
    EXPECT_EQ(holder.installation_id(), canonical) << text;
    EXPECT_EQ(testing::read_file(data / "identity" / "installation.json"), content);
  }
}

TEST(InstallationIdentityTest, DamagedFileLeavesTheIdentifierEmptyAndTheFileUntouched) {
  // Covers a wrong or absent version, an identifier that is absent, a number, one digit short or
  // one character long, an array in place of the object, text that is not JSON, a byte order mark,
  // and an empty file.
  const std::vector<std::string> contents = {
      R"({"installationId":"0f8fad5b-d9cb-469f-a165-70867728950e","version":2})",
      R"({"installationId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
      R"({"version":1})",
      R"({"installationId":12,"version":1})",
      R"({"installationId":"0f8fad5b-d9cb-469f-a165-70867728950","version":1})",
      R"({"installationId":"0f8fad5b-d9cb-469f-a165-70867728950ez","version":1})",
      R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])",
      "not json",
      "\xEF\xBB\xBF"
      R"({"installationId":"0f8fad5b-d9cb-469f-a165-70867728950e","version":1})",
      "",
  };
  for (const auto& content : contents) {
    TempDir data;
    testing::write_file(data / "identity" / "installation.json", content);
    InstallationIdentity holder(data.path(), fake_options());
    EXPECT_EQ(holder.installation_id(), "") << content;
    // An empty file counts as damaged, not as a first start: writing a fresh identifier here would
    // silently change the installation's identity.
    EXPECT_EQ(testing::read_file(data / "identity" / "installation.json"), content);
  }
}

TEST(InstallationIdentityTest, LockHeldElsewhereLeavesTheIdentifierEmptyAndWritesNothing) {
  TempDir data;
  testing::ForkedChild holder([&](const testing::ChildChannel& channel) {
    // The identity folder does not exist yet; file_lock creates it along with the lock file.
    FileLockGuard guard = file_lock(data / "identity" / "identity.lock", 0s);
    channel.report("held");
    channel.wait_command();
    return 0;
  });
  ASSERT_EQ(holder.read_line(), "held");
  // A short timeout, because the child keeps the lock for the whole test and the default would
  // wait up to 10 s.
  InstallationIdentity holder_blocked(data.path(), fake_options(0.2s));
  EXPECT_EQ(holder_blocked.installation_id(), "");
  // With no file written, a later start can still create the identifier.
  EXPECT_FALSE(std::filesystem::exists(data / "identity" / "installation.json"));
}

TEST(InstallationIdentityTest, FolderThatCannotBeMadeFailsTheConstruction) {
  TempDir data;
  testing::write_file(data / "identity", "a file where the folder belongs");
  EXPECT_THROW(InstallationIdentity(data.path(), fake_options()), OsError);
}

TEST(InstallationIdentityTest, DeviceIdentityExistsBeforeItsKey) {
  TempDir data;
  InstallationIdentity holder(data.path(), fake_options());
  EXPECT_EQ(holder.identity().path(), data / "identity" / "machine.json");
  // The object and its path are there from the start, but describing and signing fail until create
  // has made a key.
  EXPECT_THROW(holder.identity().describe(), IdentityError);
  EXPECT_THROW(holder.identity().sign("m"), IdentityError);
  EXPECT_EQ(holder.identity().create("windows")["kind"], "cng-windows");
  // The binding captured one FakeKeys, so the key that create persisted can be found even through
  // a newly opened store.
  EXPECT_NO_THROW(holder.identity().sign("m"));
}

TEST(InstallationIdentityTest, ProcessesStartingTogetherAgreeOnOneIdentifier) {
  TempDir data;
  std::vector<std::unique_ptr<testing::ForkedChild>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(
        std::make_unique<testing::ForkedChild>([&](const testing::ChildChannel& channel) {
          // The temporary object lives until the line has been sent. Each child constructs its
          // own, so the files are all they have in common.
          channel.report(InstallationIdentity(data.path(), fake_options()).installation_id());
          return 0;
        }));
  }
  std::set<std::string> ids;
  // Each read blocks until that child reports. A child that failed gives an empty line, which adds
  // a second entry to the set or, if all failed, is rejected by the pattern below.
  for (auto& child : children) ids.insert(child->read_line());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(std::regex_match(*ids.begin(), kCanonicalV4));
}

}  // namespace
}  // namespace zivora::identity
