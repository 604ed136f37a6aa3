/*
 * Seals texts with protect, unseals them again and checks that refused input fails at the right
 * stage with the right exception type. Calls that rely on the default key run inside a
 * ScopedConfigHome; the others pass a platform::Sealer with its own folders. Text that is not
 * strict Base64 must end in InvalidValue, while a failed unsealing must end in OsError, whose text
 * failure_message captures for comparison.
 */
#include "contract/identity/protect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "contract/identity/base64.h"
#include "platform/errors.h"
#include "support/temp_dir.h"

namespace zivora::identity {
namespace {

using testing::TempDir;

// Points the current user's configuration at a temporary folder, so the
// default sealing key is made there and never in the real home.
class ScopedConfigHome {
 public:
  explicit ScopedConfigHome(const std::filesystem::path& folder) {
    // The value is copied into a string because setenv may invalidate the pointer getenv returned.
    // An unset variable leaves previous_ without a value, which the destructor tells apart from
    // one set to an empty text.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) previous_ = old;
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }
  ~ScopedConfigHome() {
    if (previous_) {
      setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }

 private:
  std::optional<std::string> previous_;
};

std::string failure_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const OsError& error) {
    return error.what();
  }
  return "no OsError";
}

TEST(ProtectTest, SealedTextIsOneBase64LineThatUnsealsToTheSameText) {
  TempDir home;
  ScopedConfigHome config(home.path());
  const std::vector<std::string> texts = {"", "clave", "Peñarol · ¡jugada! 🎱",
                                          std::string(100000, 'x') + "\n" + std::string(50, 'y')};
  for (const auto& text : texts) {
    const std::string sealed = protect(text);
    EXPECT_EQ(sealed.find_first_of("\r\n "), std::string::npos);
    ASSERT_TRUE(decode_strict_base64(sealed).has_value());
    // The empty text is skipped because a search for it would match at position 0. The limit
    // counts bytes: the first five of the third text are "Peña", as ñ takes two.
    if (text.size() >= 5) {
      EXPECT_EQ(decode_strict_base64(sealed)->find(text.substr(0, 5)), std::string::npos);
    }
    EXPECT_EQ(protect(sealed, /*decode=*/true), text);
  }
  EXPECT_TRUE(std::filesystem::exists(home / "korvane-zivora-seal"))
      << "the key belongs in the user's configuration folder";
}

TEST(ProtectTest, TextThatIsNotStrictBase64IsRefusedBeforeUnsealing) {
  TempDir home;
  ScopedConfigHome config(home.path());
  // A sealed text that holds both "+" and "/" so the URL-safe form differs.
  std::string sealed;
  // The short circuit keeps back() from running on the still empty string in the first round.
  // Padding is waited for too, because the unpadded and appended cases below are built from it.
  for (int i = 0; i < 200 && (sealed.find('+') == std::string::npos ||
                              sealed.find('/') == std::string::npos || sealed.back() != '=');
       ++i) {
    sealed = protect("secreto " + std::to_string(100 + i));
  }
  ASSERT_NE(sealed.find('+'), std::string::npos);
  std::string url_safe = sealed;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = sealed.substr(0, sealed.find('='));

  const std::vector<std::string> refused = {sealed + "\n",
                                            sealed.substr(0, 8) + " " + sealed.substr(8),
                                            url_safe,
                                            unpadded,
                                            "=" + sealed.substr(1),
                                            sealed + "AAAA",
                                            "QUJD\xC3\xB1"};
  for (const auto& text : refused) {
    try {
      protect(text, true);
      ADD_FAILURE() << "accepted " << text;
    } catch (const OsError&) {
      ADD_FAILURE() << "reached the unsealing with " << text;
    } catch (const InvalidValue&) {
    }
  }
}

TEST(ProtectTest, EveryUnsealingFailureGivesTheSameFixedSentence) {
  TempDir home;
  TempDir other_home;
  // The reference sentence comes from a sealer whose machine id file does not exist. The check
  // after it matters: two calls that raised nothing would otherwise compare equal through the
  // shared marker.
  const std::string broken_seal = failure_message(
      [&] { protect(platform::Sealer(home / "keys", home / "no-machine-id"), "x"); });
  ASSERT_NE(broken_seal, "no OsError");

  std::string sealed;
  {
    ScopedConfigHome config(home.path());
    sealed = protect("de esta cuenta");
    std::string damaged = *decode_strict_base64(sealed);
    // Flipping one bit keeps the Base64 valid, so the failure has to come from the unsealing. The
    // empty text gets that far as well, being valid Base64 for no bytes.
    damaged[damaged.size() / 2] ^= 1;
    const std::vector<std::string> failing = {"", base64_encode(damaged),
                                              base64_encode(damaged.substr(0, 10))};
    for (const auto& text : failing) {
      EXPECT_EQ(failure_message([&] { protect(text, true); }), broken_seal) << text;
    }
  }
  ScopedConfigHome config(other_home.path());
  // other_home has no key yet; the protect call below makes one, so the text meets first an absent
  // key and then a wrong one.
  EXPECT_EQ(failure_message([&] { protect(sealed, true); }), broken_seal)
      << "another account's sealed text";
  protect("this account gets a key of its own");
  EXPECT_EQ(failure_message([&] { protect(sealed, true); }), broken_seal);
}

TEST(ProtectTest, BytesThatAreNotUtf8AreInvalidValues) {
  TempDir home;
  testing::write_file(home / "machine-id", "0123456789abcdef0123456789abcdef\n");
  platform::Sealer sealer(home / "keys", home / "machine-id");
  // Calling seal directly gets past the UTF-8 check on protect's input, so the unsealing succeeds
  // and the refusal comes from checking its result.
  const std::string sealed_bytes = *sealer.seal("caf\xE9");  // Latin-1, not UTF-8
  EXPECT_THROW(protect(sealer, base64_encode(sealed_bytes), true), InvalidValue);
  EXPECT_THROW(protect(sealer, "\xED\xA0\x80"), InvalidValue);  // a lone surrogate
  EXPECT_EQ(protect(sealer, protect(sealer, "café"), true), "café");
}

}  // namespace
}  // namespace zivora::identity
