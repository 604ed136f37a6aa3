#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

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

// A file is hashed in blocks: the digest is that of its whole content at
// every size around a block's edge, and a missing file is a file error.
TEST(FileSha256Hex, SameDigestAsTheWholeContentAtEverySize) {
  testing::TempDir folder;
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1048575),
                                 std::size_t(1048576), std::size_t(2097153)}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    testing::write_file(folder / "file", bytes);
    EXPECT_EQ(file_sha256_hex(folder / "file"), sha256_hex(bytes)) << size;
  }
  EXPECT_THROW(file_sha256_hex(folder / "missing"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace zivora
