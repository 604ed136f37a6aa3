/*
 * Checks the TLS identity of a device at three levels: the JSON file it keeps, the certificates it
 * issues, and a real listener that serves them. DeviceTLS holds one RSA key, sealed in the file,
 * and issues a certificate per address on request, storing it under that address. The pin is a
 * hash of the public key, so it outlives any certificate. The helpers at the top read PEM and DER
 * through OpenSSL independently of DeviceTLS, and foreign_certificate() plants certificates it did
 * not issue. The handshake tests start a server with the result of context() and connect over
 * loopback.
 */
#include "contract/transmission_contract/device_tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "common/openssl_ptr.h"
#include "common/sha256.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "platform/errors.h"
#include "support/temp_dir.h"
#include "transmission/contract/key_test_support.h"

namespace zivora::contract {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Certificate = OpensslPtr<X509, X509_free>;
using Pkey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using Bio = OpensslPtr<BIO, BIO_free_all>;
using Names = OpensslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using SslContext = OpensslPtr<SSL_CTX, SSL_CTX_free>;
using Ssl = OpensslPtr<SSL, SSL_free>;

// Expected for addresses that parse but are not local. Malformed texts are only required not to be
// accepted, whatever their message.
const std::string kOffNetwork = "Dirección TLS fuera de la red local";

// BIO_new_mem_buf reads the caller's bytes without copying them, so pem has to outlive the BIO, as
// it does here. The result is null when the text holds no readable certificate.
Certificate read_certificate(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Gives null when the text holds no readable private key.
Pkey read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// With a null output pointer the i2d functions allocate the buffer themselves and return its
// length. The bytes are copied into the string before OPENSSL_free releases them. The public form
// is the SubjectPublicKeyInfo, which names the algorithm as well as the key.
std::string der_of(EVP_PKEY* key, bool private_part) {
  unsigned char* der = nullptr;
  const int size = private_part ? i2d_PrivateKey(key, &der) : i2d_PUBKEY(key, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// Hashes the public key alone, so two certificates with different dates or addresses but one key
// give the same pin. X509_get0_pubkey lends its pointer, which must not be freed here.
std::string spki_pin(X509* certificate) {
  return sha256_hex(der_of(X509_get0_pubkey(certificate), false));
}

// Keeps the order and the duplicates of the extension, which the tests compare. A certificate
// without the extension gives an empty list. inet_ntop reads four bytes as IPv4, so this suits
// IPv4 entries only.
std::vector<std::string> san_addresses(X509* certificate) {
  Names names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> addresses;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    EXPECT_EQ(name->type, GEN_IPADD);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
    addresses.push_back(text);
  }
  return addresses;
}

// The buffer starts zeroed, so a name without a CN gives an empty text. Names longer than 255
// characters would be cut.
std::string common_name(X509_NAME* name) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  return text;
}

// Certificate times are in UTC, hence timegm; mktime would shift them by the local time zone.
std::time_t seconds(const ASN1_TIME* time) {
  std::tm parts{};
  ASN1_TIME_to_tm(time, &parts);
  return timegm(&parts);
}

// A certificate by `key` for `address`, valid from `from` to `to` (seconds
// from now), as another issuer might have left it in the file.
std::string foreign_certificate(EVP_PKEY* key, const std::string& address, long from, long to) {
  Certificate certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("other"), -1, -1, 0);
  // The name is copied into the issuer field, so subject and issuer are equal and the certificate
  // is signed by its own key.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key);
  // Offsets count from now and may be negative: -60 and 3600 give a certificate that began a
  // minute ago and ends in an hour.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), to);
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, ("IP:" + address).c_str());
  // X509_add_ext stores a copy, so the extension built above is still ours to free.
  X509_add_ext(certificate.get(), san, -1);
  X509_EXTENSION_free(san);
  // The signature covers all the fields set above, so signing has to come last.
  X509_sign(certificate.get(), key, EVP_sha256());
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate.get());
  char* data = nullptr;
  // The pointer leads into memory owned by the BIO; the string copies it before the BIO is freed
  // on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The file's identity: replaced by every write, kept by a read.
ino_t inode(const std::filesystem::path& path) {
  // The word struct is needed because a function named stat hides the type. The zeroed value means
  // that a path that cannot be examined gives 0.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// As path is built from data, data has to be declared first.
struct DeviceTlsTest : ::testing::Test {
  TempDir data;
  Account account;
  std::filesystem::path path = data / "center-link" / "tls.json";
};

TEST_F(DeviceTlsTest, NewIdentityKeepsItsKeyAndPinAcrossRestarts) {
  std::string pin;
  {
    // The inner scope destroys this identity before the next one is built, so the second can get
    // the key only from the file.
    DeviceTLS identity(path, account.protector());
    pin = identity.pin();
    EXPECT_EQ(identity.path(), path);
  }
  EXPECT_EQ(pin.size(), 64u);
  EXPECT_EQ(pin.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data / "center-link" / "tls.lock"));
  const json::Value file = file_json(path);
  EXPECT_EQ(file.size(), 2u);
  // Construction makes the key but issues no certificate; certificates appear once an address is
  // asked for.
  EXPECT_EQ(file["certificates"], json::Value::object());
  EXPECT_TRUE(file["private"].is_string());

  DeviceTLS again(path, account.protector());
  EXPECT_EQ(again.pin(), pin);
  const Pkey key = read_key(again.context("127.0.0.1").private_key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  // Left null so that OpenSSL allocates the number, which is then freed by hand.
  BIGNUM* exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);
}

TEST_F(DeviceTlsTest, TwoProcessesOnOneAbsentPathEndWithOneKey) {
  // The process that loses the race has to adopt the key already written, or clients that pinned
  // one of them would meet the other.
  const auto pins = in_two_processes([&] { return DeviceTLS(path, account.protector()).pin(); });
  EXPECT_EQ(pins[0].size(), 64u);
  EXPECT_EQ(pins[1], pins[0]);
  EXPECT_EQ(DeviceTLS(path, account.protector()).pin(), pins[0]);
}

// Listeners of several addresses asking at once all find their certificate
// in the file.
TEST_F(DeviceTlsTest, OverlappingCallsKeepEveryCertificate) {
  DeviceTLS identity(path, account.protector());
  std::vector<std::string> addresses;
  for (int i = 1; i <= 6; ++i) addresses.push_back("10.0.0." + std::to_string(i));
  // Sized before the threads start, so each one writes its own slot and nothing is reallocated.
  // The index is captured by value because the loop goes on changing it.
  std::vector<std::string> issued(addresses.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    callers.emplace_back([&, i] { issued[i] = identity.certificate(addresses[i]); });
  }
  for (auto& caller : callers) caller.join();
  const json::Value stored = file_json(path)["certificates"];
  // If two calls read the same old file and each wrote back its own addition, the later write
  // would drop the earlier certificate and fewer than six would remain.
  ASSERT_EQ(stored.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(stored[addresses[i]], issued[i]) << addresses[i];
  }
}

TEST_F(DeviceTlsTest, CertificateCarriesThePinnedKeyAndBothAddresses) {
  DeviceTLS identity(path, account.protector());
  // The clock is read on both sides of the call because the exact moment of issue is unknown; the
  // start of validity is checked against this range.
  const std::time_t before = std::time(nullptr);
  const std::string pem = identity.certificate("192.168.1.20");
  const std::time_t after = std::time(nullptr);
  const Certificate certificate = read_certificate(pem);
  ASSERT_TRUE(certificate);

  EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
  EXPECT_EQ(spki_pin(certificate.get()), identity.pin());
  EXPECT_EQ(common_name(X509_get_subject_name(certificate.get())),
            "Zivora QA device " + identity.pin().substr(0, 16));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                          X509_get_issuer_name(certificate.get())),
            0);
  EXPECT_EQ(san_addresses(certificate.get()),
            (std::vector<std::string>{"192.168.1.20", "127.0.0.1"}));
  // The two are the address list and the basic constraints, so no other extension may be added
  // without changing this test.
  EXPECT_EQ(X509_get_ext_count(certificate.get()), 2);
  // X509_get_ext_d2i sets this to 1 for a critical extension, 0 for a plain one and -1 when it is
  // absent.
  int critical = -1;
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(certificate.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_FALSE(constraints->ca);
  EXPECT_EQ(constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(constraints);

  const std::time_t not_before = seconds(X509_get0_notBefore(certificate.get()));
  const std::time_t not_after = seconds(X509_get0_notAfter(certificate.get()));
  // Validity starts 120 seconds before the moment of issue and ends seven days after it: 604800 +
  // 120 = 604920 seconds. The early start tolerates a peer whose clock runs up to two minutes
  // behind.
  EXPECT_EQ(not_after - not_before, 7 * 24 * 3600 + 120);
  EXPECT_GE(not_before, before - 120);
  EXPECT_LE(not_before, after - 120);

  const BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  // 159 bits fit in 20 bytes with the sign bit clear, so the serial is encoded as a positive
  // number without an extra byte.
  EXPECT_LE(BN_num_bits(serial), 159);
  BN_free(const_cast<BIGNUM*>(serial));
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
  // The certificate has to verify under its own public key, which equal subject and issuer names
  // alone would not show.
  EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1);

  // Loopback is appended without looking for a duplicate, so asking for it yields the same address
  // twice.
  EXPECT_EQ(san_addresses(read_certificate(identity.certificate("127.0.0.1")).get()),
            (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

TEST_F(DeviceTlsTest, OnlyLocalIPv4AddressesGetACertificate) {
  DeviceTLS identity(path, account.protector());
  for (const std::string address : {"192.168.1.20", "10.1.2.3", "172.31.0.1", "0.1.2.3",
                                    "240.0.0.1", "127.0.0.1", "192.0.0.8"}) {
    EXPECT_EQ(outcome([&] { identity.certificate(address); }), "accepted") << address;
  }
  // Taken after the accepted addresses, so the comparison at the end shows that refused ones
  // stored nothing.
  const std::string written = read_file(path);
  for (const std::string address :
       {"169.254.10.1", "100.64.0.1", "8.8.8.8", "224.0.0.1", "0.0.0.0", "192.0.0.9", "192.0.0.10",
        "172.32.0.1", "::1", "fe80::1", "::ffff:192.168.1.2"}) {
    EXPECT_EQ(outcome([&] { identity.certificate(address); }), kOffNetwork) << address;
    EXPECT_EQ(outcome([&] { identity.context(address); }), kOffNetwork) << address;
  }
  for (const std::string address : {"", "localhost", "192.168.1", "192.168.001.2", "1.2.3.4 "}) {
    EXPECT_NE(outcome([&] { identity.certificate(address); }), "accepted") << address;
  }
  EXPECT_EQ(read_file(path), written);
  // A successful certificate() does not publish anything, and neither does a refused context().
  EXPECT_EQ(identity.public_certificate(), std::nullopt);
}

TEST_F(DeviceTlsTest, StoredCertificateIsReusedUnwrittenAlsoByTheNextIdentity) {
  std::string pem;
  {
    DeviceTLS identity(path, account.protector());
    pem = identity.certificate("10.0.0.5");
    const ino_t written = inode(path);
    // Equal text alone could come from writing the same content again; the unchanged inode shows
    // that the file was not replaced.
    EXPECT_EQ(identity.certificate("10.0.0.5"), pem);
    EXPECT_EQ(inode(path), written);
  }
  const ino_t written = inode(path);
  DeviceTLS again(path, account.protector());
  EXPECT_EQ(again.certificate("10.0.0.5"), pem);
  EXPECT_EQ(inode(path), written);
  EXPECT_EQ(file_json(path)["certificates"]["10.0.0.5"], pem);
}

TEST_F(DeviceTlsTest, StoredCertificateThatDoesNotQualifyIsReplaced) {
  std::string pin;
  Pkey own_key;
  {
    DeviceTLS identity(path, account.protector());
    pin = identity.pin();
    // Taken out of the identity so that the planted certificates can carry the right key and fail
    // on another point.
    own_key = read_key(identity.context("127.0.0.1").private_key_pem);
  }
  Pkey stranger(EVP_RSA_gen(2048));
  struct Case {
    std::string name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"expired", foreign_certificate(own_key.get(), "10.0.0.5", -30 * 86400, -1)},
      {"not yet valid", foreign_certificate(own_key.get(), "10.0.0.5", 3600, 7200)},
      {"another address", foreign_certificate(own_key.get(), "10.0.0.6", -60, 3600)},
      {"another key", foreign_certificate(stranger.get(), "10.0.0.5", -60, 3600)},
      {"empty", ""},
  };
  for (const Case& test : cases) {
    json::Value file = file_json(path);
    file["certificates"]["10.0.0.5"] = test.stored;
    write_file(path, file.dump());
    // A new identity per case makes sure that the planted text is read from the file and not from
    // an earlier object's memory.
    DeviceTLS identity(path, account.protector());
    const std::string issued = identity.certificate("10.0.0.5");
    EXPECT_NE(issued, test.stored) << test.name;
    EXPECT_EQ(spki_pin(read_certificate(issued).get()), pin) << test.name;
    EXPECT_EQ(file_json(path)["certificates"]["10.0.0.5"], issued) << test.name;
    EXPECT_EQ(identity.pin(), pin) << test.name;
  }
  // A stored certificate of the right key, address and time is kept even
  // when another issuer made it.
  const std::string foreign = foreign_certificate(own_key.get(), "10.0.0.5", -60, 3600);
  json::Value file = file_json(path);
  file["certificates"]["10.0.0.5"] = foreign;
  write_file(path, file.dump());
  EXPECT_EQ(DeviceTLS(path, account.protector()).certificate("10.0.0.5"), foreign);
}

TEST_F(DeviceTlsTest, UnreadableStoredCertificateKeepsFailingUntilRepaired) {
  DeviceTLS(path, account.protector());
  json::Value file = file_json(path);
  file["certificates"]["10.0.0.5"] = "-----BEGIN CERTIFICATE-----\nbroken\n";
  write_file(path, file.dump());
  const std::string damaged = read_file(path);
  DeviceTLS identity(path, account.protector());
  EXPECT_NE(outcome([&] { identity.certificate("10.0.0.5"); }), "accepted");
  // The second call shows that the first failure neither removed the entry nor issued a
  // replacement, unlike a certificate that parses but does not qualify.
  EXPECT_NE(outcome([&] { identity.certificate("10.0.0.5"); }), "accepted");
  EXPECT_EQ(read_file(path), damaged);
  // The damage stays confined to its own entry; other addresses are still served. The file is
  // compared before this call because a new certificate gets stored.
  EXPECT_EQ(outcome([&] { identity.certificate("10.0.0.6"); }), "accepted");
}

TEST_F(DeviceTlsTest, FileWithoutCertificatesLoadsAndKeepsItsOtherMembers) {
  DeviceTLS(path, account.protector());
  json::Value file = file_json(path);
  file.erase("certificates");
  file["note"] = "kept";
  write_file(path, file.dump());
  DeviceTLS identity(path, account.protector());
  identity.certificate("10.0.0.5");
  const json::Value written = file_json(path);
  EXPECT_EQ(written["note"], "kept");
  // The sealed text is carried over as it stands, so issuing a certificate does not seal the key
  // again.
  EXPECT_EQ(written["private"], file["private"]);
  EXPECT_TRUE(written["certificates"].contains("10.0.0.5"));
}

TEST_F(DeviceTlsTest, DamagedFileOrAnotherAccountIsRefusedAndLeftInPlace) {
  DeviceTLS(path, account.protector());
  const std::string intact = read_file(path);
  Account other;
  EXPECT_THROW(DeviceTLS(path, other.protector()), OsError);
  EXPECT_EQ(read_file(path), intact);

  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  // The last two cases hold only a private member, sealed by the right account, so they get past
  // unsealing. One then fails on the padding character, the other on bytes that decode but are no
  // key.
  const std::vector<Case> cases = {
      {"empty", "", "422 INVALID_ARGUMENT: Invalid JSON"},
      {"torn", intact.substr(0, intact.size() / 2), "422 INVALID_ARGUMENT: Invalid JSON"},
      {"no private", "{\"certificates\":{}}", "error"},
      {"not an object", "\"x\"", "error"},
      {"unsealed text not b64", json::Value{{"private", account.protector()("a=", false)}}.dump(),
       "401 UNAUTHENTICATED: Invalid encoding"},
      {"no DER key", json::Value{{"private", account.protector()(b64("junk"), false)}}.dump(),
       "Clave TLS guardada no válida"},
  };
  for (const Case& test : cases) {
    write_file(path, test.content);
    EXPECT_EQ(outcome([&] { DeviceTLS(path, account.protector()); }), test.expected) << test.name;
    EXPECT_EQ(read_file(path), test.content) << test.name;
  }
}

// The outcome of a TLS handshake with the listener, limited to the given
// protocol versions, and the certificate the listener showed.
struct Handshake {
  // Set only by a completed handshake; until then peer stays null and answer empty.
  bool done = false;
  Certificate peer;
  std::string answer;
};

// With `suites`, a TLS 1.2 client offers only those.
Handshake handshake(std::uint16_t port, int min_version, int max_version,
                    const char* suites = nullptr) {
  Handshake result;
  SslContext context(SSL_CTX_new(TLS_client_method()));
  // Level 0 lets this client offer old protocols and suites that its own library might hold back,
  // so that the listener is the one to refuse them.
  SSL_CTX_set_security_level(context.get(), 0);
  SSL_CTX_set_min_proto_version(context.get(), min_version);
  // A maximum of 0 means the highest version the library supports.
  SSL_CTX_set_max_proto_version(context.get(), max_version);
  // This list governs TLS 1.2 and below; the suites of TLS 1.3 are set elsewhere in OpenSSL and
  // are not limited by it.
  if (suites && SSL_CTX_set_cipher_list(context.get(), suites) != 1) return result;
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return result;
  }
  Ssl ssl(SSL_new(context.get()));
  // SSL_set_fd does not take ownership of the descriptor, so it is closed by hand at the end.
  SSL_set_fd(ssl.get(), socket);
  result.done = SSL_connect(ssl.get()) == 1;
  if (result.done) {
    // get1 hands over a reference of its own, which the Certificate releases.
    result.peer.reset(SSL_get1_peer_certificate(ssl.get()));
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    int read;
    // HTTP/1.0 closes the connection after the answer by default, so reading until no more bytes
    // come collects all of it.
    while ((read = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0)
      result.answer.append(buffer, read);
  }
  ::close(socket);
  return result;
}

TEST_F(DeviceTlsTest, ContextServesTls12WithForwardSecrecyAndAeadAndRefusesTheRest) {
  DeviceTLS identity(path, account.protector());
  EXPECT_EQ(identity.public_certificate(), std::nullopt);
  http::ServerOptions options;
  options.tls = identity.context("127.0.0.1");
  // Asking for a context is what publishes its certificate.
  EXPECT_EQ(identity.public_certificate(), options.tls->certificate_chain_pem);
  http::Server server(
      options, [](http::Request&, http::Response& response) { response.send(200, {}, "ok"); });
  server.start();

  const Handshake modern = handshake(server.port(), TLS1_2_VERSION, TLS1_2_VERSION);
  ASSERT_TRUE(modern.done);
  EXPECT_EQ(spki_pin(modern.peer.get()), identity.pin());
  EXPECT_NE(modern.answer.find("\r\n\r\nok"), std::string::npos);
  EXPECT_FALSE(handshake(server.port(), TLS1_1_VERSION, TLS1_1_VERSION).done);
  EXPECT_FALSE(handshake(server.port(), TLS1_VERSION, TLS1_VERSION).done);
  EXPECT_TRUE(handshake(server.port(), TLS1_3_VERSION, TLS1_3_VERSION).done);

  // On TLS 1.2 only forward secrecy with an AEAD cipher is served.
  const std::vector<std::pair<const char*, bool>> suites = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"AES128-GCM-SHA256", false},
      {"AES256-SHA", false},
      {"AES128-SHA256", false},
      {"ECDHE-RSA-AES128-SHA", false},
      {"ECDHE-RSA-AES256-SHA384", false},
      {"DHE-RSA-AES128-GCM-SHA256", false},
      {"DHE-RSA-AES256-SHA", false},
  };
  // Both version limits are TLS 1.2, so the suite decides the result. RSA key exchange fails even
  // with GCM, ECDHE fails with CBC, and DHE is refused even with GCM.
  for (const auto& [suite, served] : suites) {
    EXPECT_EQ(handshake(server.port(), TLS1_2_VERSION, TLS1_2_VERSION, suite).done, served)
        << suite;
  }

  // A listener on the LAN address changes what is published; the loopback
  // listener keeps its own certificate.
  const http::TlsIdentity lan = identity.context("192.168.1.20");
  EXPECT_EQ(identity.public_certificate(), lan.certificate_chain_pem);
  EXPECT_EQ(spki_pin(handshake(server.port(), TLS1_2_VERSION, 0).peer.get()), identity.pin());
  EXPECT_EQ(san_addresses(handshake(server.port(), TLS1_2_VERSION, 0).peer.get()).front(),
            "127.0.0.1");
  server.stop();
}

// The sealed files are the only trace of the private keys on disk: no form
// of either key's secret is found in any file of the state folder.
TEST(DeviceKeysOnDiskTest, NoPrivateKeyIsWrittenInClear) {
  TempDir data;
  Account account;
  DeviceTLS identity(data / "center-link" / "tls.json", account.protector());
  const http::TlsIdentity served = identity.context("127.0.0.1");
  identity.certificate("10.0.0.5");
  const Pkey key = read_key(served.private_key_pem);
  ASSERT_TRUE(key);
  const std::string der = der_of(key.get(), true);
  EXPECT_FALSE(folder_holds(data.path(), der));
  // The 64 bytes from the middle also find the key where only part of it, or another wrapping, was
  // written.
  EXPECT_FALSE(folder_holds(data.path(), der.substr(der.size() / 2, 64)));
  for (const std::string& content : file_contents_below(data.path())) {
    // PEM holds the key as base64, which a search for the DER bytes would miss, so its header text
    // is looked for instead.
    EXPECT_EQ(content.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace zivora::contract
