/*
 * Checks the canonical JSON form, the strict Base64 decoder and the machine signature check,
 * mostly through tables of input and expected result. For signatures, canonical turns a Value into
 * bytes, a TestKey made at run time signs them and describes itself as a binding, and outcome
 * hands all three to verify_machine and reduces the result to a code. An empty code means
 * accepted, so one table can mix accepted and refused rows.
 */
#include "contract/identity/verify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "contract/identity/base64.h"
#include "contract/identity/identity_errors.h"
#include "platform/errors.h"

namespace zivora::identity {
namespace {

using json::Value;

TEST(CanonicalTest, WritesTheCompactCanonicalForm) {
  struct Case {
    Value value;
    std::string bytes;
  };
  // Members are ordered by code point of the raw name, not by the escaped text or by UTF-16 units:
  // "z" precedes "é" although a backslash sorts before z, and U+FFFF precedes U+1F3B1 although its
  // surrogate D83C is smaller. Floating-point values keep a mark of their type, so 100.0 and 100
  // differ, -0.0 keeps its sign, and exponents start at 1e+16 and 1e-05. DEL is escaped, while "/"
  // is not.
  const std::vector<Case> cases = {
      {Value::object(), "{}"},
      {Value::array(), "[]"},
      {Value("text"), R"("text")"},
      {Value{{"é", 1}, {"z", 2}}, R"({"z":2,"\u00e9":1})"},
      {Value{{"\xF0\x9F\x8E\xB1", 1}, {"\xEF\xBF\xBF", 2}}, R"({"\uffff":2,"\ud83c\udfb1":1})"},
      {Value::array({1e15, 1e16, 0.0001, 0.00001, 100.0, -0.0, 100}),
       "[1000000000000000.0,1e+16,0.0001,1e-05,100.0,-0.0,100]"},
      {Value("\x7F/\"\\\b\f\n\r\t\x01"), R"("\u007f/\"\\\b\f\n\r\t\u0001")"},
      {Value{{"nested", Value{{"b", Value::array({true, false, nullptr})}, {"a", 1.5}}}},
       R"({"nested":{"a":1.5,"b":[true,false,null]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.value), c.bytes) << c.bytes;
}

TEST(CanonicalTest, RefusesNonFiniteNumbersAnywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  for (const Value& value : {Value(nan), Value::array({1, Value::array({infinity})}),
                             Value{{"a", Value{{"b", -infinity}}}}}) {
    try {
      canonical(value);
      ADD_FAILURE() << "wrote a non-finite number";
    } catch (const InvalidValue& error) {
      // The refusal must not be a VerificationError: a value that cannot be written is a bad
      // argument, not a failed verification.
      EXPECT_EQ(dynamic_cast<const VerificationError*>(&error), nullptr);
    }
  }
}

TEST(DecodeTest, AcceptsOnlyStrictStandardBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // In "QR==" the R is 17, binary 010001; its top two bits complete the byte 0x41 and the other
  // four are dropped, so it decodes like "QQ==". The refused rows cover white space, the URL-safe
  // alphabet, wrong padding lengths, data after padding and a byte outside ASCII.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"QQ==", "A"},
      {"QR==", "A"},  // unused low bits are ignored
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QUJD\n", std::nullopt},
      {"QU JD", std::nullopt},
      {"-_-_", std::nullopt},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"=QQQ", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {"QUJD=", std::nullopt},
      {"QUJD====", std::nullopt},
      {"QUI=A", std::nullopt},
      {"QU=D", std::nullopt},
      {"QUJ\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    // This asks whether a result is expected, not whether it is empty: the first row expects an
    // empty string, which is a success.
    if (c.bytes) {
      EXPECT_EQ(decode(c.text), *c.bytes) << c.text;
    } else {
      try {
        decode(c.text);
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const VerificationError& error) {
        EXPECT_EQ(error.code(), "invalid_document");
        EXPECT_STREQ(error.what(), "invalid_document");
      }
    }
  }
}

TEST(DecodeTest, ReadsAtMostMaxDocumentCharacters) {
  // Four characters give three bytes, so 24576 bytes fix the limit at 32768 characters. The second
  // call adds a whole group of four, which leaves the length as the only reason to refuse.
  EXPECT_EQ(decode(std::string(MAX_DOCUMENT, 'A')).size(), 24576u);
  EXPECT_THROW(decode(std::string(MAX_DOCUMENT + 4, 'A')), VerificationError);
}

// A key made here and the key binding record that describes it.
struct TestKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string der;

  static TestKey rsa(int bits) {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so passing a plain int
    // would be undefined.
    return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  }
  static TestKey ec() { return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

  // Takes ownership of the key; copies of a TestKey share it. With a null output pointer
  // i2d_PUBKEY allocates the buffer itself, which is why it must be released with OPENSSL_free
  // after the copy.
  explicit TestKey(EVP_PKEY* made) : key(made, EVP_PKEY_free) {
    unsigned char* out = nullptr;
    int size = i2d_PUBKEY(made, &out);
    der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
    OPENSSL_free(out);
  }

  std::string key_id() const { return sha256_hex(der); }

  Value binding(const std::string& kind = "cng-windows") const {
    return Value{{"kind", kind}, {"publicKey", base64_encode(der)}, {"keyId", key_id()}};
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_PKEY_CTX* key_context = nullptr;
    // key_context belongs to the digest context and is released with it, so it must not be freed
    // on its own.
    EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, key.get());
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING);
    }
    // The first EVP_DigestSign call has no buffer and reports only the largest possible size. The
    // second stores the real size, which can be smaller for an elliptic-curve key, hence the final
    // resize.
    std::size_t size = 0;
    EVP_DigestSign(context.get(), nullptr, &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string signature(size, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    signature.resize(size);
    return base64_encode(signature);
  }
};

// "" when accepted, else the refusal's code.
std::string outcome(const Value& binding, std::string_view message, std::string_view signature) {
  try {
    verify_machine(binding, message, signature);
    return "";
  } catch (const VerificationError& error) {
    return error.code();
  }
}

TEST(VerifyMachineTest, AcceptsOnlyAValidSignatureOfAnAllowedKey) {
  static const TestKey rsa2048 = TestKey::rsa(2048);
  static const TestKey rsa3072 = TestKey::rsa(3072);
  static const TestKey rsa1024 = TestKey::rsa(1024);
  static const TestKey ec = TestKey::ec();
  const std::string message = canonical(Value{{"kind", "zivora.business-display.v1"}});
  const std::string good = rsa2048.sign(message);

  // Both helpers take the binding by value, so each row edits its own copy and calls can be
  // nested.
  auto without = [](Value binding, const char* name) {
    binding.erase(name);
    return binding;
  };
  auto with = [](Value binding, const char* name, Value value) {
    binding[name] = std::move(value);
    return binding;
  };
  std::string upper_id = rsa2048.key_id();
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other_signature = rsa2048.sign("other bytes");
  // Dropping one decoded byte leaves 255 of 256 and encodes them again, so the text is valid
  // Base64 and only the signature's length is wrong.
  std::string short_signature = base64_encode(decode(good).substr(1));

  struct Case {
    const char* name;
    Value binding;
    std::string signature;
    std::string code;
  };
  // A readable value that is not allowed gives invalid_server_key; a missing member, an unreadable
  // key or a bad signature gives server_key_mismatch. The key itself is judged before missing
  // members are: the 1024-bit key without kind and keyId still gives invalid_server_key. The
  // upper-case row shows that keyId is compared exactly, although it spells the same digest.
  const std::vector<Case> cases = {
      {"2048-bit key", rsa2048.binding(), good, ""},
      {"TPM kind", rsa2048.binding("cng-tpm"), good, ""},
      {"3072-bit key", rsa3072.binding(), rsa3072.sign(message), ""},
      {"1024-bit key", rsa1024.binding(), rsa1024.sign(message), "invalid_server_key"},
      {"1024-bit key without kind or keyId", without(without(rsa1024.binding(), "kind"), "keyId"),
       rsa1024.sign(message), "invalid_server_key"},
      {"elliptic-curve key", without(ec.binding(), "kind"), ec.sign(message), "invalid_server_key"},
      {"kind tpm", rsa2048.binding("tpm"), good, "invalid_server_key"},
      {"kind not text", with(rsa2048.binding(), "kind", 1), good, "invalid_server_key"},
      {"kind missing", without(rsa2048.binding(), "kind"), good, "server_key_mismatch"},
      {"keyId missing", without(rsa2048.binding(), "keyId"), good, "server_key_mismatch"},
      {"keyId upper case", with(rsa2048.binding(), "keyId", upper_id), good, "invalid_server_key"},
      {"keyId of another key", with(rsa2048.binding(), "keyId", rsa3072.key_id()), good,
       "invalid_server_key"},
      {"publicKey missing", without(rsa2048.binding(), "publicKey"), good, "server_key_mismatch"},
      {"publicKey not base64", with(rsa2048.binding(), "publicKey", "not base64!"), good,
       "server_key_mismatch"},
      {"publicKey not a key", with(rsa2048.binding(), "publicKey", base64_encode("garbage")), good,
       "server_key_mismatch"},
      {"publicKey with bytes after the key",
       with(rsa2048.binding(), "publicKey", base64_encode(rsa2048.der + "x")), good,
       "server_key_mismatch"},
      {"binding not an object", Value::array({rsa2048.binding()}), good, "server_key_mismatch"},
      {"signature with a line break", rsa2048.binding(), good + "\n", "server_key_mismatch"},
      {"signature of other bytes", rsa2048.binding(), other_signature, "server_key_mismatch"},
      {"signature of another key", rsa2048.binding(), rsa3072.sign(message), "server_key_mismatch"},
      {"signature one byte short", rsa2048.binding(), short_signature, "server_key_mismatch"},
      {"empty signature", rsa2048.binding(), "", "server_key_mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.binding, message, c.signature), c.code) << c.name;
}

TEST(VerifyMachineTest, SignatureCoversTheCanonicalBytesNotTheStoredText) {
  const TestKey key = TestKey::rsa(2048);
  const std::string stored = R"({ "tableId": "mesa-01", "amount": 100.0, "name": "Peñarol" })";
  const std::string signature = key.sign(canonical(json::parse_strict(stored)));
  EXPECT_EQ(outcome(key.binding(), canonical(json::parse_strict(stored)), signature), "");
  EXPECT_EQ(outcome(key.binding(), stored, signature), "server_key_mismatch");
  const std::string integer_amount = R"({"amount":100,"name":"Peñarol","tableId":"mesa-01"})";
  EXPECT_EQ(outcome(key.binding(), canonical(json::parse_strict(integer_amount)), signature),
            "server_key_mismatch")
      << "100 and 100.0 are different records";
}

}  // namespace
}  // namespace zivora::identity
