/*
 * Computes SHA-256 digests through OpenSSL, in one call for bytes in memory and block by block for
 * a file, with the same result for the same content.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "common/random.h"
#include "platform/errors.h"

namespace zivora {

namespace {

constexpr std::size_t kBlock = 1048576;

// The code comes from errno, so call this before anything else can change it.
[[noreturn]] void file_failure(const char* step, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(step, path,
                                          std::error_code(errno, std::generic_category()));
}

}  // namespace

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw OsError("SHA-256 no disponible");
  }
  // The length is passed because the raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

std::string file_sha256_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) file_failure("open", path);
  // Frees the context on every way out, the throws below included.
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw OsError("SHA-256 no disponible");
  std::vector<char> block(kBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually falls short, so gcount() tells how much of the block is new: 1500000
    // bytes come as 1048576 and 451424. An empty file adds zero bytes and still gets a digest.
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The loop also stops on a failed read; badbit tells that from the ordinary end of the file.
  if (in.bad()) file_failure("read", path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hex(std::string(reinterpret_cast<const char*>(digest), length));
}

}  // namespace zivora
