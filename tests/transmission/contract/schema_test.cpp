/*
 * Checks documents against the contract's JSON schema, then how that schema is loaded, then the
 * small schema evaluator underneath. Sample documents, one for each definition under test, are
 * accepted as they stand and then refused with members removed or values replaced. The loading
 * tests place intact or altered copies in a temporary root and build ContractSchema objects on it
 * with an expected digest. The evaluator tests call schema_accepts and json_equal directly, with
 * std::regex as the reference for patterns.
 */
#include "contract/transmission_contract/schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema_check.h"
#include "support/temp_dir.h"

namespace zivora::contract {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The same relative name is looked up below the source tree, the build tree and the temporary
// roots of the loading tests.
const fs::path kSourceSchema = fs::path(ZIVORA_TEST_SOURCE_DIR) / SCHEMA_FALLBACK_FILE;

// Gives "" for an accepted value and otherwise the fault's message without status and code, which
// are checked here. Errors that are not a Fault pass through, so a schema that fails to load is
// not taken for a mismatch.
std::string mismatch_of(const std::string& name, const Value& value) {
  try {
    validate(name, value);
    return "";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.status(), 422);
    EXPECT_EQ(fault.code(), "INVALID_ARGUMENT");
    return fault.message();
  }
}

// Also pins the wording, which names the definition and nothing else: a bad scope gives "Message
// does not match scope", without saying which member was wrong.
bool valid(const std::string& name, const Value& value) {
  const std::string message = mismatch_of(name, value);
  if (!message.empty()) {
    EXPECT_EQ(message, "Message does not match " + name);
  }
  return message.empty();
}

// One document of each definition, as the devices and the central authority
// make them.
const Value& samples() {
  // Built on first use, and the language makes that safe when several threads call at once, as the
  // threaded loading test does. Callers get a const reference and copy a sample before changing
  // it.
  static const Value kSamples = json::parse_strict(R"({
    "envelope": {"protected": "eyJhbGciOiJFZERTQSJ9", "payload": {"kind": "zivora.possession.v1"},
                 "signature": "c2ln"},
    "signed_header": {"alg": "EdDSA", "kid": "device-1", "typ": "zivora.possession.v1"},
    "scope": {"business_id": "b-1", "branch_id": "br-1", "center_id": "c-1"},
    "time_anchor": {"kind": "zivora.time-anchor.v1", "boot_id": "0b1d", "request_nonce": "bm9uY2U",
                    "audience": ["zivora-center:c-1"], "server_time": 1700000000.25, "security_epoch": 3,
                    "center_epoch": 1},
    "security_state": {"kind": "zivora.security-state.v1",
                       "scope": {"business_id": "b-1", "branch_id": "br-1", "center_id": "c-1"},
                       "audience": ["zivora-center:c-1", "zivora-mini:i-1"], "issued_at": 1700000000,
                       "expires_at": 1700000300.5, "security_epoch": 3, "center_epoch": 1,
                       "snapshot_revision": 9, "cursor": "c9",
                       "active_grant_revisions": [{"grant_id": "g-1", "revision": 2}],
                       "tombstones": [{"target_id": "g-0"}],
                       "binding_revisions": [{"binding_id": "bind-1", "revision": 1}]},
    "central_grant": {"kind": "zivora.central-access.v1", "grant_id": "g-1", "revision": 2,
                      "scope": {"business_id": "b-1", "branch_id": "br-1", "center_id": "c-1"},
                      "issued_at": 1700000000, "not_before": 1700000000, "expires_at": 1700003600,
                      "security_epoch": 3, "center_epoch": 1,
                      "subject": {"principal_type": "operator", "device_id": "operator-1", "user_id": "u-1",
                                  "key": {"key_id": "operator-1", "alg": "Ed25519",
                                          "public_key": "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}},
                      "purpose": "operator", "output_id": null, "audience": ["zivora-center:c-1"],
                      "permissions": ["broadcast.view", "broadcast.output.read"],
                      "table_bindings": [{"table_id": "t-1", "installation_id": "i-1", "device_id": "mini-1",
                                          "binding_revision": 1}],
                      "delegation": {"center_key_id": "control-1", "allowed_audiences": ["zivora-mini:i-1"]}},
    "table_binding": {"kind": "zivora.table-binding.v1", "binding_id": "bind-1", "revision": 1,
                      "status": "active",
                      "scope": {"business_id": "b-1", "branch_id": "br-1", "center_id": "c-1"},
                      "audience": ["zivora-mini:i-1"], "table_id": "t-1", "installation_id": "i-1",
                      "device_id": "mini-1",
                      "device_key": {"key_id": "device-1", "alg": "Ed25519",
                                     "public_key": "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"},
                      "tls_spki_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                      "not_before": 1700000000, "expires_at": 1800000000},
    "micro_grant": {"contract_version": "0.3.1", "product": "korvane.rur", "kind": "zivora.micro-access.v1",
                    "micro_id": "m-1", "issuer": "zivora-center:c-1", "audience": ["zivora-mini:i-1"],
                    "scope": {"business_id": "b-1", "branch_id": "br-1", "center_id": "c-1"},
                    "issued_at": 1700000000.5, "not_before": 1700000000.5, "expires_at": 1700000025.5,
                    "center_epoch": 1, "channel_id": "channel-1", "instance_id": "execution-1",
                    "session_id": "session-1", "revision": 1, "local_deny_revision": 0, "output_id": "o-1",
                    "parent": {"grant_id": "g-1", "revision": 2,
                               "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    "access": {"grant_id": "g-2", "revision": 1,
                               "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    "holder_key_id": "control-1",
                    "table_binding": {"table_id": "t-1", "installation_id": "i-1", "device_id": "mini-1",
                                      "binding_revision": 1},
                    "permissions": ["broadcast.output.read"], "actions": ["media.replay"]},
    "challenge_req": {"requester_key_id": "control-1", "grant_id": "g-1", "method": "GET",
                      "target": "/media/channels/channel-1/manifest",
                      "body_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                      "operation_id": null, "instance_id": "execution-1", "session_id": "session-1"},
    "proof": {"kind": "zivora.possession.v1", "issuer": "host-1", "audience": "korvane-platform",
              "key_id": "control-1", "grant_id": null, "grant_revision": null, "instance_id": null,
              "session_id": null, "operation_id": null, "challenge_id": "ch-1", "nonce": "bm9uY2U",
              "request_id": "r-1", "method": "POST", "target": "/centers/register",
              "body_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
              "headers_sha256": "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
    "operator_login_assertion": {"kind": "zivora.operator-login.v1", "issuer": "operator-1",
                                 "audience": "zivora-center:c-1",
                                 "scope": {"business_id": "b-1", "branch_id": "br-1", "center_id": "c-1"},
                                 "operator_id": "operator-1", "central_user_id": "u-1",
                                 "operator_login_id": "login-1", "grant_id": "g-1", "grant_revision": 2,
                                 "request_id": "r-1", "challenge_id": "challenge-1", "nonce": "bm9uY2U",
                                 "instance_id": "operator-instance", "session_id": null,
                                 "issued_at": 1700000000, "expires_at": 1700000060}
  })");
  return kSamples;
}

TEST(ContractSchemaTest, AcceptsOneDocumentOfEachDefinitionAndNoneWithAMemberMissing) {
  // Keeps the loop from passing on fewer samples than expected; adding a sample means changing
  // this number.
  ASSERT_EQ(samples().size(), 11u);
  for (const auto& [name, sample] : samples().items()) {
    EXPECT_TRUE(valid(name, sample)) << name;
    // Only top-level members are removed. Those whose sample value is null, such as operation_id
    // in proof, are required as well: null is a value, and leaving the member out is something
    // else.
    for (const auto& [member, ignored] : sample.items()) {
      Value without = sample;
      without.erase(member);
      EXPECT_FALSE(valid(name, without)) << name << " without " << member;
    }
  }
}

TEST(ContractSchemaTest, ClosesWhatDevicesSignAndLetsCentralDocumentsGrow) {
  // The six definitions that refuse an unknown top-level member. The other five samples, such as
  // time_anchor and challenge_req, must accept one.
  const std::set<std::string> closed = {"envelope",    "signed_header", "scope",
                                        "micro_grant", "proof",         "operator_login_assertion"};
  for (const auto& [name, sample] : samples().items()) {
    Value grown = sample;
    grown["later_member"] = 1;
    // The two sides have to agree: scope is in the set, so count is 1 and valid must be false;
    // time_anchor is not, so valid must be true.
    EXPECT_EQ(valid(name, grown), closed.count(name) == 0) << name;
  }
}

TEST(ContractSchemaTest, RefusesWrongValuesInsideDocuments) {
  // Each row spoils one place in a good sample. The upper-case digest has the same digits as the
  // sample's, so only its case is wrong. The extra member in table_bindings is refused although
  // central_grant itself accepts unknown members, so being open at the top does not carry over to
  // nested objects.
  const struct {
    const char* name;
    const char* pointer;
    Value value;
  } cases[] = {
      {"signed_header", "/alg", "RS256"},
      {"time_anchor", "/audience", Value::array()},
      {"time_anchor", "/server_time", "1700000000"},
      {"security_state", "/security_epoch", 1.5},
      {"security_state", "/scope/center_id", 7},
      {"central_grant", "/subject/key/public_key", "short"},
      {"central_grant", "/purpose", "owner"},
      {"central_grant", "/table_bindings/0/extra", 1},
      {"table_binding", "/tls_spki_sha256",
       "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"micro_grant", "/actions", Value::array({"media.live", "media.replay"})},
      {"micro_grant", "/permissions/0", "broadcast.view"},
      {"micro_grant", "/parent/sha256", "not-a-digest"},
      {"proof", "/grant_revision", -1},
      {"operator_login_assertion", "/scope/extra", "x"},
      {"envelope", "/payload/kind", nullptr},
  };
  for (const auto& c : cases) {
    Value changed = samples()[c.name];
    // On a non-const value the pointer creates a missing last member, which is how the rows ending
    // in "extra" add one instead of replacing a value.
    changed[Value::json_pointer(c.pointer)] = c.value;
    EXPECT_FALSE(valid(c.name, changed)) << c.name << c.pointer;
  }
}

TEST(ContractSchemaTest, AnswersAnUnknownDefinitionLikeAMismatch) {
  // Names that are empty or look like paths get the same 422 answer as a bad document, so a caller
  // needs no separate handling for an unknown name.
  for (const std::string name : {"nope", "", "scope/x", "../scope"})
    EXPECT_EQ(mismatch_of(name, Value::object()), "Message does not match " + name);
}

TEST(ContractSchemaTest, DigestIsTheShippedFileAndTheBuildCopiesIt) {
  const std::string bytes = read_file(kSourceSchema);
  // The digest is a constant in the code, so an edit to the schema file, even of white space,
  // needs a new constant too.
  EXPECT_EQ(std::string(SCHEMA_SHA256), sha256_hex(bytes));
  // Compares whole contents, so a stale copy in the build tree fails here.
  EXPECT_EQ(read_file(fs::path(ZIVORA_TEST_BINARY_DIR) / SCHEMA_FALLBACK_FILE), bytes);
}

// Each test starts with an empty root and decides with put which of the two places holds a file
// and what is in it.
class SchemaLoadTest : public ::testing::Test {
 protected:
  void put(std::string_view name, std::string bytes) {
    // Both places may lie in subfolders that a new temporary root does not have yet.
    fs::create_directories((root_.path() / name).parent_path());
    write_file(root_.path() / name, bytes);
  }
  std::string load_failure() {
    // A new object on each call, because an object keeps the result of its first read and would
    // not see files changed since.
    ContractSchema schema(root_.path(), std::string(SCHEMA_SHA256));
    try {
      schema.ensure_loaded();
      schema.validate("scope", samples()["scope"]);
      return "";
    } catch (const Fault&) {
      // A Fault would mean that a loading problem was answered as a bad document. It is thrown on,
      // past the handler below, and fails the test.
      throw;
    } catch (const std::exception& error) {
      return error.what();
    }
  }
  TempDir root_;
  // Has to be declared before altered_, whose initializer reads it; members are initialized in the
  // order of their declaration.
  const std::string intact_ = read_file(kSourceSchema);
  const std::string altered_ = [this] {
    std::string bytes = intact_;
    // Flips the lowest bit of the middle byte. The length stays the same, so a comparison of sizes
    // would not notice the change.
    bytes[bytes.size() / 2] ^= 1;
    return bytes;
  }();
};

TEST_F(SchemaLoadTest, TakesTheSecondPlaceOnlyWhenTheFirstHoldsNoFile) {
  put(SCHEMA_FALLBACK_FILE, intact_);
  EXPECT_EQ(load_failure(), "");
  put(SCHEMA_FILE, altered_);
  // The intact file in the second place does not help: once the first place holds a file, that
  // file decides, and a wrong digest ends the loading.
  EXPECT_EQ(load_failure(), "Contrato de transmisión alterado");
  fs::remove(root_.path() / SCHEMA_FILE);
  // A directory of that name does not count as a file, so the second place is used again.
  fs::create_directory(root_.path() / SCHEMA_FILE);  // not a regular file
  EXPECT_EQ(load_failure(), "");
  // fs::remove also deletes an empty directory, which frees the name for the file written next.
  fs::remove(root_.path() / SCHEMA_FILE);
  put(SCHEMA_FILE, intact_);
  // With the second place empty, success can only come from the first.
  fs::remove(root_.path() / SCHEMA_FALLBACK_FILE);
  EXPECT_EQ(load_failure(), "");
}

TEST_F(SchemaLoadTest, RefusesAChangedByteEveryTimeUntilANewProcess) {
  put(SCHEMA_FALLBACK_FILE, altered_);
  // One object serves both attempts, unlike in load_failure, because the test is about what the
  // object remembers.
  ContractSchema schema(root_.path(), std::string(SCHEMA_SHA256));
  // The first round meets the altered file and mends it at its end. The second round finds intact
  // bytes on disk and must still fail with the same text, so the failure is remembered as well as
  // a success would be.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      schema.validate("scope", samples()["scope"]);
      ADD_FAILURE() << "an altered schema was used";
    } catch (const Fault&) {
      ADD_FAILURE() << "an altered schema answered as a Fault";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Contrato de transmisión alterado");
    }
    put(SCHEMA_FALLBACK_FILE, intact_);  // read once: mending the file changes nothing now
  }
}

TEST_F(SchemaLoadTest, LoadsOnceForThreadsThatStartTogether) {
  put(SCHEMA_FILE, intact_);
  ContractSchema schema(root_.path(), std::string(SCHEMA_SHA256));
  // Counts failures from eight threads at once, hence atomic; it is compared after all of them
  // have been joined.
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (const auto& [name, sample] : samples().items()) {
        try {
          // Nothing calls ensure_loaded first, so the threads' first validations compete to load
          // the schema. Each thread then checks the eleven samples, 88 validations in all.
          schema.validate(name, sample);
        } catch (const std::exception&) {
          ++refused;
        }
      }
    });
  }
  // The threads use schema and refused by reference, so they must end before these locals do;
  // destroying a thread that is still joinable would also terminate the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(SchemaLoadTest, FailsWithTheFileErrorWhenNoFileIsThere) {
  EXPECT_NE(load_failure(), "");
  // The text of a file error depends on the system, so the test asks only that there is one and
  // that it is not the message for altered bytes.
  EXPECT_NE(load_failure(), "Contrato de transmisión alterado");
}

TEST_F(SchemaLoadTest, RefusesEveryNameOfADefinitionItCannotEvaluate) {
  // The evaluator does not know the keyword "if". It sits in odd itself, and uses_odd reaches it
  // only through its reference.
  const std::string file = R"({"$defs": {
    "odd": {"type": "object", "properties": {"a": {"if": {"type": "string"}}}},
    "uses_odd": {"properties": {"b": {"$ref": "#/$defs/odd"}}},
    "fine": {"type": "object", "required": ["a"]}
  }})";
  put(SCHEMA_FILE, file);
  // The digest is computed from this very text, so the schema passes the check for altered bytes
  // and the test gets as far as its definitions.
  ContractSchema schema(root_.path(), sha256_hex(file));
  // One bad definition must not make the whole file unusable: fine refers to neither of the others
  // and still works.
  EXPECT_NO_THROW(schema.validate("fine", Value::object({{"a", 1}})));
  for (const std::string name : {"odd", "uses_odd"}) {
    try {
      // The empty object has neither "a" nor "b", so no value ever reaches the unknown keyword.
      // The refusal has to come from examining the definition, not from evaluating the document.
      schema.validate(name, Value::object());
      ADD_FAILURE() << name;
    } catch (const Fault& fault) {
      EXPECT_EQ(fault.message(), "Message does not match " + name);
    }
  }
}

TEST(SchemaCheckTest, RefusesSchemasOutsideItsKeywords) {
  // The definition loop refers to itself; following it blindly would never end, so it has to be
  // reported like an unknown keyword.
  const Value defs =
      json::parse_strict(R"({"a": {"type": "string"}, "loop": {"$ref": "#/$defs/loop"}})");
  // The value tested is the string "x", to which keywords such as required, maxItems and minimum
  // do not apply. They must throw all the same: a malformed keyword makes the schema unusable
  // whatever the value is.
  const std::string unusable[] = {
      R"({"if": true})",
      R"({"properties": {"x": {"patternProperties": {}}}})",
      R"({"items": [{"type": "string"}]})",
      R"({"$ref": "#/definitions/a"})",
      R"({"$ref": "#"})",
      R"({"$ref": "#/$defs/missing"})",
      R"({"$ref": "#/$defs/loop"})",
      R"({"type": "text"})",
      R"({"type": []})",
      R"({"required": "a"})",
      R"({"minLength": -1})",
      R"({"maxItems": 1.5})",
      R"({"pattern": "("})",
      R"({"minimum": "1"})",
      R"({"uniqueItems": 1})",
      R"({"enum": 1})",
      R"({"$id": "x"})",
      R"(1)",
  };
  for (const auto& schema : unusable)
    EXPECT_THROW(schema_accepts(defs, json::parse_strict(schema), Value("x")), UnusableSchema)
        << schema;
}

TEST(SchemaCheckTest, AppliesAReferenceTogetherWithItsSiblings) {
  const Value defs = json::parse_strict(R"({"text": {"type": "string"}})");
  // Both parts must hold. "ab" passes, "abc" is a string but has 3 characters, and the number 1
  // fails through the reference alone, since maxLength says nothing about numbers.
  const Value schema = json::parse_strict(R"({"$ref": "#/$defs/text", "maxLength": 2})");
  EXPECT_TRUE(schema_accepts(defs, schema, Value("ab")));
  EXPECT_FALSE(schema_accepts(defs, schema, Value("abc")));
  EXPECT_FALSE(schema_accepts(defs, schema, Value(1)));
}

TEST(SchemaCheckTest, SurvivesAPatternOnAHugeText) {
  const Value schema = json::parse_strict(R"({"pattern": "^[a-z]+$"})");
  EXPECT_TRUE(schema_accepts(Value::object(), schema, Value(std::string(1000, 'a'))));
  // The text consists of allowed letters, yet the expected answer is false. A text this long
  // counts as a mismatch and must neither crash nor throw, because std::regex implementations may
  // recurse for each character and run out of stack.
  EXPECT_FALSE(schema_accepts(Value::object(), schema, Value(std::string(200000, 'a'))));
}

// A pattern of the contract's one form is matched without std::regex; every
// pattern must still find exactly what std::regex finds, in forms close to
// that one and in others.
TEST(SchemaCheckTest, FindsWhatStdRegexFindsWhateverThePatternsForm) {
  // Small changes of form that are easy to misread. In "[+--]" the range runs from "+" to "-" and
  // so includes the comma, which makes "+," a match. In "[a-c-]" the last dash stands for itself,
  // so "a-b" matches. "{03}" means three, and the alternation in "^[a-c]{3}$|^x$" also lets "x"
  // through.
  const std::vector<std::string> patterns = {
      "^[0-9a-f]{64}$", "^[A-Za-z0-9_-]{43}$", "^[a-c]+$",    "^[a-c]*$",      "^[a-c-]{2,3}$",
      "^[-x]{1,}$",     "^[a-c]{2,}$",         "^[a-c]{03}$", "^[+--]{2}$",    "^[a-c-0]{2}$",
      "^[a-c]{3}",      "[a-c]{3}$",           "^[^a-c]{3}$", "^[a-c\\d]{2}$", "^[a-c]{3}$|^x$",
      "^[a-c]$",        "^[a-c]{2}$$",         "^[ a]{2}$",   "^[.]{2}$"};
  // Lengths lie on and around the counts 64 and 43. The text with a zero byte needs its explicit
  // length, or it would end after "a". The one starting with \xc3\xa1 is split in two literals,
  // because the "b" would otherwise be read as part of the hex escape.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "ab",
                                          "abc",
                                          "abcd",
                                          "ABC",
                                          "a-b",
                                          "--",
                                          "+,",
                                          "x",
                                          "xxxxx",
                                          "0",
                                          "a0",
                                          "a9",
                                          "  ",
                                          "..",
                                          "abc\n",
                                          "\nabc",
                                          "ab c",
                                          std::string("a\0b", 3),
                                          "\xc3\xa1" "b",
                                          std::string(64, 'f'),
                                          std::string(63, 'f') + "g",
                                          std::string(65, '0'),
                                          std::string(43, '_'),
                                          std::string(42, 'Z') + "=",
                                          std::string(43, '-')};
  for (const std::string& pattern : patterns) {
    // The expected answers are computed here and not written down, so doubtful cases such as a
    // newline before the end follow the library in use.
    const std::regex reference(pattern, std::regex::ECMAScript);
    // A braced list of pairs that each start with a string becomes a JSON object, here with the
    // members type and pattern.
    const Value schema = {{"type", "string"}, {"pattern", pattern}};
    // The reference is regex_search because a schema pattern may match anywhere in the text:
    // "^[a-c]{3}" accepts "abcd", which regex_match would refuse.
    for (const std::string& text : texts)
      EXPECT_EQ(schema_accepts(Value::object(), schema, Value(text)),
                std::regex_search(text, reference))
          << pattern << " on \"" << text << "\"";
  }
}

TEST(SchemaCheckTest, ComparesValuesAsJsonSchemaDoes) {
  // The large numbers show why integers must not be compared as doubles. 18446744073709551615 and
  // its neighbour both round to 2^64, and 9007199254740993 rounds to 9007199254740992, so each
  // pair would look equal. The number 1 equals 1.0, but false is not 0. Member order in an object
  // does not matter, while order in an array does.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"18446744073709551615", "18446744073709551614", false},
      {"9007199254740993", "9007199254740992.0", false},
      {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1.0})", true},
      {R"({"a":false})", R"({"a":0})", false},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_equal(json::parse_strict(c.a), json::parse_strict(c.b)), c.equal)
        << c.a << " " << c.b;
}

}  // namespace
}  // namespace zivora::contract
