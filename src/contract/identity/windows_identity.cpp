/*
 * Reads the recorded device identity, opens its key, and describes it or signs with it. describe()
 * and sign() share one path: _metadata checks the file, _open turns its provider and key names
 * into handles, and _policy must accept the key before it is used. describe() then exports the
 * public half through _public and compares it with the stored one. Storage calls on that path go
 * through _ok, which turns a non-zero status into an IdentityError.
 */
#include "contract/identity/windows_identity.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/file_bytes.h"
#include "common/json_members.h"
#include "common/openssl_ptr.h"
#include "common/sha256.h"
#include "contract/identity/base64.h"
#include "contract/identity/identity_errors.h"
#include "contract/identity/verify.h"

namespace zivora::identity {
namespace {

constexpr char kDamagedMessage[] =
    "La identidad de esta PC no está configurada o está dañada; pide a tu proveedor que la "
    "recupere.";
constexpr char kStatusMessage[] =
    "No se pudo preparar la clave de seguridad de esta PC. Abre Opciones del equipo; si el TPM no "
    "está disponible, puedes elegir la clave sin TPM y aceptar su menor protección. No borres una "
    "identidad que ya esté en uso.";
constexpr char kBadBlobMessage[] = "Clave pública CNG inválida";
constexpr char kExportableMessage[] = "La clave del servidor permite exportación";
constexpr char kNoHardwareMessage[] = "El proveedor no usa almacenamiento de hardware TPM";
constexpr char kMismatchMessage[] = "La clave no coincide con la identidad guardada";

// Six little-endian 32-bit words, read below at offsets 0 to 20; the exponent and then the modulus
// follow.
constexpr std::size_t kBlobHeader = 24;

using Pkey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using Bignum = OpensslPtr<BIGNUM, BN_free>;
using ParamBuilder = OpensslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = OpensslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using PkeyContext = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Assembles four bytes, lowest first: 00 08 00 00 gives 2048. The four bytes must lie within the
// blob, which _public ensures by requiring a full header before its first call.
std::uint32_t word(const std::vector<std::uint8_t>& blob, std::size_t offset) {
  return static_cast<std::uint32_t>(blob[offset]) |
         static_cast<std::uint32_t>(blob[offset + 1]) << 8 |
         static_cast<std::uint32_t>(blob[offset + 2]) << 16 |
         static_cast<std::uint32_t>(blob[offset + 3]) << 24;
}

// DER SubjectPublicKeyInfo (rsaEncryption) of modulus and exponent.
std::string subject_public_key_info(const std::uint8_t* modulus, std::size_t modulus_size,
                                    const std::uint8_t* exponent, std::size_t exponent_size) {
  // BN_bin2bn reads big-endian bytes, the order in which the blob holds both numbers, so nothing
  // is reversed.
  Bignum n(BN_bin2bn(modulus, static_cast<int>(modulus_size), nullptr));
  Bignum e(BN_bin2bn(exponent, static_cast<int>(exponent_size), nullptr));
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to n and e until OSSL_PARAM_BLD_to_param, so both must outlive that
  // call.
  if (!n || !e || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    throw IdentityError(kBadBlobMessage);
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw IdentityError(kBadBlobMessage);
  }
  Pkey key(raw);
  // A null der makes i2d_PUBKEY allocate the buffer; it is copied into out and must be released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key.get(), &der);
  if (size <= 0) throw IdentityError(kBadBlobMessage);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// Null for a missing member and for one that is not a string. The pointer leads into record, so it
// is valid only while record lives unchanged.
const std::string* text_member(const json::Value& record, const char* name) {
  const json::Value* value = json::find_member(record, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::string_view provider_of_kind(std::string_view kind) {
  if (kind == "cng-tpm") return WindowsIdentity::TPM;
  if (kind == "cng-windows") return WindowsIdentity::WINDOWS;
  return {};
}

// Accepts 1 and 1.0 but not true or the string "1", which are not JSON numbers.
bool is_one(const json::Value* value) {
  return value != nullptr && value->is_number() && value->get<double>() == 1.0;
}

}  // namespace

json::Value Capabilities::to_json() const {
  json::Value result = json::Value::object();
  result["tpmAvailable"] = tpm_available ? json::Value(*tpm_available) : json::Value(nullptr);
  result["windowsAvailable"] =
      windows_available ? json::Value(*windows_available) : json::Value(nullptr);
  return result;
}

WindowsIdentity::WindowsIdentity(const std::filesystem::path& directory)
    : WindowsIdentity(directory, nullptr) {}

WindowsIdentity::WindowsIdentity(const std::filesystem::path& directory, Binding binding)
    : path_(directory / "machine.json"), binding_(std::move(binding)) {
  if (!binding_) binding_ = [] { return std::make_unique<platform::DeviceKeyStore>(); };
}

std::unique_ptr<platform::KeyStore> WindowsIdentity::_api() const {
  std::unique_ptr<platform::KeyStore> api = binding_ ? binding_() : nullptr;
  if (!api) throw OsError("the key storage cannot be loaded");
  return api;
}

void WindowsIdentity::_ok(platform::KeyStatus status) {
  if (status == 0) return;
  // The text needs 15 bytes with its terminator: 5 for "[CNG-", 8 digits, "]" and the null. The
  // cast shows a negative status as its bit pattern, so -1 gives "[CNG-ffffffff]".
  char code[24];
  std::snprintf(code, sizeof code, "[CNG-%08x]", static_cast<std::uint32_t>(status));
  throw IdentityError(std::string(kStatusMessage) + " " + code);
}

WindowsIdentity::OpenKey WindowsIdentity::_open(const json::Value& metadata) const {
  const std::string* provider_name = text_member(metadata, "provider");
  const std::string* key_name = text_member(metadata, "keyName");
  if (provider_name == nullptr || key_name == nullptr) throw IdentityError(kDamagedMessage);
  OpenKey opened;
  opened.api = _api();
  _ok(opened.api->open_provider(*provider_name, opened.provider));
  // On failure the provider is released as `opened` unwinds.
  _ok(opened.provider->open_key(*key_name, opened.key));
  return opened;
}

std::string WindowsIdentity::_public(platform::StoredKey& key) {
  std::vector<std::uint8_t> blob;
  _ok(key.export_public(platform::kRsaPublicBlob, blob));
  if (blob.size() < kBlobHeader) throw IdentityError(kBadBlobMessage);
  const std::uint32_t magic = word(blob, 0);
  const std::uint32_t bits = word(blob, 4);
  const std::size_t exponent_size = word(blob, 8);
  const std::size_t modulus_size = word(blob, 12);
  // The size floor is the one verify_machine applies, so a key it would refuse as too small is
  // refused here first.
  if (magic != platform::kRsaPublicMagic || bits < kMinimumKeyBits || word(blob, 16) != 0 ||
      word(blob, 20) != 0) {
    throw IdentityError(kBadBlobMessage);
  }
  // Nothing is read beyond what the export returned.
  if (exponent_size > blob.size() - kBlobHeader ||
      modulus_size > blob.size() - kBlobHeader - exponent_size) {
    throw IdentityError(kBadBlobMessage);
  }
  // A 2048-bit key with a 3-byte exponent exports 24 + 3 + 256 = 283 bytes. The checks above
  // compare 3 with 259, then 256 with 256; subtracting in that order cannot wrap, whereas a sum of
  // the lengths could. The exponent comes first in the blob but second in the call.
  const std::uint8_t* exponent = blob.data() + kBlobHeader;
  std::string der =
      subject_public_key_info(exponent + exponent_size, modulus_size, exponent, exponent_size);
  return base64_encode(der);
}

// create() runs this on the key it has just finalized, describe() and sign() on the key they have
// just opened, before exporting or signing.
void WindowsIdentity::_policy(platform::StoredKey& key, platform::KeyStorageProvider& provider,
                              bool tpm) {
  std::uint32_t value = 0;
  _ok(key.get_property(platform::kExportPolicyProperty, value));
  if (value != 0) throw IdentityError(kExportableMessage);
  // Read for both kinds, so a provider that cannot say fails either way.
  value = 0;
  _ok(provider.get_property(platform::kImplTypeProperty, value));
  // Other implementation bits may be set too, so only the hardware bit is tested; for a
  // "cng-windows" key the value is not judged.
  if (tpm && (value & platform::kImplHardware) == 0) throw IdentityError(kNoHardwareMessage);
}

// Both fields are unknown when the storage cannot be loaded; once it is, each is true or false by
// whether its provider opens, and the handle is released at once.
Capabilities WindowsIdentity::capabilities() const {
  std::unique_ptr<platform::KeyStore> api;
  try {
    api = _api();
  } catch (const OsError&) {
    return {};
  } catch (const IdentityError&) {
    return {};
  }
  auto available = [&](std::string_view name) {
    std::unique_ptr<platform::KeyStorageProvider> provider;
    return api->open_provider(name, provider) == 0;
  };
  Capabilities result;
  result.tpm_available = available(TPM);
  result.windows_available = available(WINDOWS);
  return result;
}

// Returns only a record whose version, kind, provider and keyName are present and consistent;
// publicKey is left to describe().
json::Value WindowsIdentity::_metadata() const {
  std::string text;
  try {
    text = read_file_bytes(path_);
  } catch (const OsError&) {
    throw IdentityError(kDamagedMessage);
  }
  // The JSON reader would skip a byte-order mark; the file never has one.
  if (text.starts_with("\xEF\xBB\xBF")) throw IdentityError(kDamagedMessage);
  json::Value metadata;
  try {
    metadata = json::parse_strict(text);
  } catch (const InvalidValue&) {
    throw IdentityError(kDamagedMessage);
  }
  const std::string* kind = text_member(metadata, "kind");
  const std::string* provider = text_member(metadata, "provider");
  const std::string* key_name = text_member(metadata, "keyName");
  // Kind and provider must name the same storage: "cng-tpm" beside the software provider is
  // refused. The prefix test keeps the file from leading to a key outside this program's own
  // naming.
  if (!is_one(json::find_member(metadata, "version")) || kind == nullptr || provider == nullptr ||
      provider_of_kind(*kind).empty() || *provider != provider_of_kind(*kind) ||
      key_name == nullptr || !key_name->starts_with(KEY_NAME_PREFIX)) {
    throw IdentityError(kDamagedMessage);
  }
  return metadata;
}

json::Value WindowsIdentity::describe() const {
  const json::Value metadata = _metadata();
  OpenKey opened = _open(metadata);
  const std::string& kind = metadata["kind"].get_ref<const std::string&>();
  _policy(*opened.key, *opened.provider, kind == "cng-tpm");
  const std::string exported = _public(*opened.key);
  const std::string* stored = text_member(metadata, "publicKey");
  // Without a stored key there is nothing to prove the key against.
  if (stored == nullptr) throw IdentityError(kDamagedMessage);
  if (*stored != exported) throw IdentityError(kMismatchMessage);
  json::Value record = json::Value::object();
  record["kind"] = kind;
  record["publicKey"] = exported;
  // The id is the SHA-256 of the DER bytes, so the base64 is undone first; verify_machine computes
  // the same value from publicKey.
  record["keyId"] = sha256_hex(*decode_strict_base64(exported));
  return record;
}

std::string WindowsIdentity::sign(std::string_view message) const {
  const json::Value metadata = _metadata();
  OpenKey opened = _open(metadata);
  _policy(*opened.key, *opened.provider, metadata["kind"] == "cng-tpm");
  // The storage signs a finished hash, so the digest is made here; verify_machine takes the whole
  // message and hashes it itself.
  const std::string digest = sha256(message);
  std::vector<std::uint8_t> signature;
  _ok(opened.key->sign_hash(
      platform::kSha256,
      std::span(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()), signature));
  return base64_encode(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

}  // namespace zivora::identity
