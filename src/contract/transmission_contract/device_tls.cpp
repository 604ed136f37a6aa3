/*
 * Keeps one RSA key in a file and issues short-lived self-signed certificates for it, one per
 * local IPv4 address, so that the digest of the public key stays the same while certificates come
 * and go. The constructor loads or makes the key under the file lock and derives the pin from it.
 * certificate() returns the stored PEM while it is still usable, else issues and saves a new one;
 * context() pairs that with the private key and records it for public_certificate(). The mutex
 * covers the saved record and that last certificate, while key and pin are only read after
 * construction.
 */
#include "contract/transmission_contract/device_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/file_bytes.h"
#include "common/openssl_ptr.h"
#include "common/random.h"
#include "common/sha256.h"
#include "contract/identity/atomic_json.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/key_files.h"
#include "platform/errors.h"

namespace zivora::contract {
namespace {

using Pkey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using Bio = OpensslPtr<BIO, BIO_free_all>;
using Certificate = OpensslPtr<X509, X509_free>;
using Bignum = OpensslPtr<BIGNUM, BN_free>;
using Integer = OpensslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Pkcs8 = OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Names = OpensslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using Constraints = OpensslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;

constexpr int kKeyBits = 2048;
// Lets a peer whose clock runs up to two minutes behind accept a certificate issued just now.
constexpr long kBackdateSeconds = 2 * 60;
// After this certificate() issues another for the same key, so the pin outlives each certificate.
constexpr int kValidityDays = 7;
const std::string kCommonNamePrefix = "Zivora QA device ";
const std::string kOffNetwork = "Dirección TLS fuera de la red local";

[[noreturn]] void openssl_failure(const char* what) {
  throw OsError(std::string("OpenSSL: ") + what);
}

// The BIO keeps ownership of its buffer, so the text is copied out before the caller frees the
// BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Hashes the encoded public key rather than a certificate, so reissuing leaves the result
// unchanged. With a null `der` OpenSSL allocates the buffer, which has to be released here.
std::string spki_sha256(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) openssl_failure("i2d_PUBKEY");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return sha256_hex(bytes);
}

std::string pkcs8_der(EVP_PKEY* key) {
  Pkcs8 info(EVP_PKEY2PKCS8(key));
  unsigned char* der = nullptr;
  const int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
  if (size <= 0) openssl_failure("i2d_PKCS8_PRIV_KEY_INFO");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  // The buffer holds the private key, so it is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  return bytes;
}

std::string pkcs8_pem(EVP_PKEY* key) {
  // Secure memory is wiped when freed.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    openssl_failure("PEM_write_bio_PrivateKey");
  }
  return bio_text(bio.get());
}

// The parser detects the key type by itself and moves `data` past what it read. Hence the two
// further tests: trailing bytes after the key and keys other than RSA are refused.
Pkey rsa_from_der(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  Pkey key(d2i_AutoPrivateKey(nullptr, &data, static_cast<long>(der.size())));
  if (!key || data != reinterpret_cast<const unsigned char*>(der.data()) + der.size() ||
      EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw InvalidValue("Clave TLS guardada no válida");
  }
  return key;
}

// `network` is in host byte order with its host bits zero, because within() compares the masked
// address with it directly.
struct Range {
  std::uint32_t network;
  int prefix;
};

constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<Range, 14> kPrivateRanges{{
    {ipv4(0, 0, 0, 0), 8},
    {ipv4(10, 0, 0, 0), 8},
    {ipv4(127, 0, 0, 0), 8},
    {ipv4(169, 254, 0, 0), 16},
    {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 0, 0, 0), 24},
    {ipv4(192, 0, 0, 170), 31},
    {ipv4(192, 0, 2, 0), 24},
    {ipv4(192, 168, 0, 0), 16},
    {ipv4(198, 18, 0, 0), 15},
    {ipv4(198, 51, 100, 0), 24},
    {ipv4(203, 0, 113, 0), 24},
    {ipv4(240, 0, 0, 0), 4},
    {ipv4(255, 255, 255, 255), 32},
}};

bool within(std::uint32_t address, Range range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == range.network;
}

bool is_private(std::uint32_t address) {
  if (address == ipv4(192, 0, 0, 9) || address == ipv4(192, 0, 0, 10)) return false;
  for (const Range& range : kPrivateRanges) {
    if (within(address, range)) return true;
  }
  return false;
}

// The address in its dotted form with its four bytes, when it is one a LAN
// listener of the device may serve.
struct LocalAddress {
  std::string text;
  std::array<unsigned char, 4> bytes;
};

// Throws InvalidValue for anything but an accepted IPv4 address. The text is printed again from
// the parsed bytes, as it serves as the key under which certificates are saved.
LocalAddress local_address(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    in6_addr parsed6{};
    // IPv6 is parsed only to pick the message: a well-formed address is reported as outside the
    // local network, not as malformed.
    if (inet_pton(AF_INET6, address.c_str(), &parsed6) == 1) throw InvalidValue(kOffNetwork);
    throw InvalidValue("Dirección TLS no válida");
  }
  const std::uint32_t value = ntohl(parsed.s_addr);
  if (!is_private(value) || value == 0 || within(value, {ipv4(224, 0, 0, 0), 4}) ||
      within(value, {ipv4(169, 254, 0, 0), 16})) {
    throw InvalidValue(kOffNetwork);
  }
  LocalAddress local;
  // Copied in network order, the order in which a certificate holds an IP name, so names_address()
  // can compare the bytes directly.
  std::memcpy(local.bytes.data(), &parsed.s_addr, 4);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &parsed, text, sizeof text);
  local.text = text;
  return local;
}

std::time_t asn1_seconds(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) throw InvalidValue("Certificado TLS guardado no válido");
  // The parsed fields are UTC; mktime would read them as local time and shift the validity window.
  return timegm(&parts);
}

// A certificate without alternative names is an error, while one that merely lacks this address
// gives false and so leads to a new issue.
bool names_address(X509* certificate, const LocalAddress& address) {
  Names names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) throw InvalidValue("Certificado TLS guardado sin nombres alternativos");
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = name->d.iPAddress;
    // IPv6 names have 16 bytes and are passed over before the comparison.
    if (ASN1_STRING_length(ip) == 4 &&
        std::memcmp(ASN1_STRING_get0_data(ip), address.bytes.data(), 4) == 0) {
      return true;
    }
  }
  return false;
}

// Whether the stored PEM text may be served for `address` at `now`.
bool reusable(const std::string& pem, const std::string& pin, const LocalAddress& address,
              std::time_t now) {
  // The BIO reads `pem` in place without copying it. Text that does not parse throws, whereas a
  // certificate that parses but no longer fits returns false and gets replaced.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) throw InvalidValue("Certificado TLS guardado no válido");
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  // A certificate for another key could not complete a handshake with the key held here.
  if (!key || spki_sha256(key) != pin) return false;
  // The start counts as valid and the end does not: at the very second of notAfter a new
  // certificate is issued.
  if (!(asn1_seconds(X509_get0_notBefore(certificate.get())) <= now &&
        now < asn1_seconds(X509_get0_notAfter(certificate.get())))) {
    return false;
  }
  return names_address(certificate.get(), address);
}

// Ownership moves in two steps: GENERAL_NAME_set0_value hands `ip` to `name`, and a successful
// push hands `name` to `names`. Each failure path therefore frees just what has not been handed
// on.
void add_ip(GENERAL_NAMES* names, const unsigned char* bytes) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
  if (!name || !ip || ASN1_OCTET_STRING_set(ip, bytes, 4) != 1) {
    GENERAL_NAME_free(name);
    ASN1_OCTET_STRING_free(ip);
    openssl_failure("GENERAL_NAME");
  }
  GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    openssl_failure("sk_GENERAL_NAME_push");
  }
}

// Builds the certificate and returns its PEM without saving it; certificate() does that. Version 3
// is needed for the extensions set below.
std::string issue(EVP_PKEY* key, const std::string& pin, const LocalAddress& address,
                  std::time_t now) {
  Certificate certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    openssl_failure("X509_new");
  }

  // 20 random bytes shifted right by one bit: positive, at most 159 bits.
  const std::string random = random_bytes(20);
  Bignum serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(random.data()),
                          static_cast<int>(random.size()), nullptr));
  if (!serial || BN_rshift1(serial.get(), serial.get()) != 1) openssl_failure("BN_rshift1");
  Integer serial_number(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (!serial_number || X509_set_serialNumber(certificate.get(), serial_number.get()) != 1) {
    openssl_failure("X509_set_serialNumber");
  }

  // The first 16 hex digits of the pin tie the name to the key. Subject and issuer get the same
  // name, as the certificate is signed with its own key.
  const std::string common_name = kCommonNamePrefix + pin.substr(0, 16);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1) {
    openssl_failure("X509_NAME");
  }
  if (X509_set_pubkey(certificate.get(), key) != 1) openssl_failure("X509_set_pubkey");
  if (!X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -kBackdateSeconds, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidityDays, 0, &now)) {
    openssl_failure("X509_time_adj_ex");
  }

  // A fresh structure has its CA flag unset, so this critical extension marks the certificate as
  // unable to issue others.
  Constraints constraints(BASIC_CONSTRAINTS_new());
  if (!constraints || X509_add1_ext_i2d(certificate.get(), NID_basic_constraints, constraints.get(),
                                        1, X509V3_ADD_DEFAULT) != 1) {
    openssl_failure("basicConstraints");
  }
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) openssl_failure("GENERAL_NAMES");
  const unsigned char loopback[4] = {127, 0, 0, 1};
  add_ip(names.get(), address.bytes.data());
  add_ip(names.get(), loopback);
  if (X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names.get(), 0,
                        X509V3_ADD_DEFAULT) != 1) {
    openssl_failure("subjectAltName");
  }

  // The signature covers every field and extension, so nothing may be changed after it.
  if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) openssl_failure("X509_sign");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) {
    openssl_failure("PEM_write_bio_X509");
  }
  return bio_text(bio.get());
}

}  // namespace

void DeviceTLS::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

DeviceTLS::DeviceTLS(std::filesystem::path path, const identity::Protector& protector)
    : path_(std::move(path)) {
  // Comes before the lock, whose file needs the directory to exist.
  std::filesystem::create_directories(path_.parent_path());
  {
    // Held over both the test and the write, so that two processes starting without a file do not
    // each make a key.
    const auto lock = lock_key_file(path_);
    if (std::filesystem::exists(path_)) {
      json::Value saved = parse(read_file_bytes(path_));
      Pkey key = rsa_from_der(unb64(protector(saved.at("private").get<std::string>(), true)));
      key_.reset(key.release());
      saved_ = std::move(saved);
    } else {
      Pkey key(EVP_RSA_gen(kKeyBits));
      if (!key) openssl_failure("EVP_RSA_gen");
      json::Value saved = json::Value::object();
      saved["certificates"] = json::Value::object();
      saved["private"] = protector(b64(pkcs8_der(key.get())), false);
      // Written before the key is adopted: if sealing or saving throws, construction fails and no
      // key that is missing from disk goes into use.
      identity::atomic_json(path_, saved);
      key_.reset(key.release());
      saved_ = std::move(saved);
    }
  }
  // Computed from the key itself on both paths, not read from the file.
  pin_ = spki_sha256(key_.get());
}

DeviceTLS::~DeviceTLS() = default;

// The address is checked before the lock, so a refused one leaves the record untouched. The mutex
// is then held through issue and save, so two threads asking for the same address share one
// certificate.
std::string DeviceTLS::certificate(const std::string& address) {
  const LocalAddress local = local_address(address);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

  platform::LockGuard lock(mutex_);
  const auto certificates = saved_.find("certificates");
  if (certificates != saved_.end() && certificates->is_object()) {
    const auto stored = certificates->find(local.text);
    if (stored != certificates->end() && stored->is_string() &&
        !stored->get_ref<const std::string&>().empty() &&
        reusable(stored->get_ref<const std::string&>(), pin_, local, now)) {
      return stored->get<std::string>();
    }
  }
  const std::string pem = issue(key_.get(), pin_, local, now);
  saved_["certificates"][local.text] = pem;
  // Writes the whole record: certificates for other addresses stay, and the private key goes back
  // in the sealed form it already has.
  identity::atomic_json(path_, saved_);
  return pem;
}

http::TlsIdentity DeviceTLS::context(const std::string& address) {
  http::TlsIdentity identity;
  // certificate() takes the mutex itself, so the lock below is taken only after it has returned.
  identity.certificate_chain_pem = certificate(address);
  identity.private_key_pem = pkcs8_pem(key_.get());
  platform::LockGuard lock(mutex_);
  public_certificate_ = identity.certificate_chain_pem;
  return identity;
}

// Empty until context() has succeeded once; calling certificate() alone does not set it.
std::optional<std::string> DeviceTLS::public_certificate() const {
  platform::LockGuard lock(mutex_);
  return public_certificate_;
}

}  // namespace zivora::contract
