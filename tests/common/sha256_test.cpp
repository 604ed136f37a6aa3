#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace zivora {
namespace {

TEST(Sha256Hex, KnownDigestsOfWholeInput) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // An embedded NUL byte is hashed, not taken as the end of the text.
      {"a\0b"s, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.bytes), c.hex) << c.bytes.size();
}

}  // namespace
}  // namespace zivora
