/*
 * Drives the constructor of DeviceKey against a file in a temporary folder and checks both what it
 * returns and what it leaves on disk. A construction on an absent path makes a key, seals the
 * private part through the account's protector and writes the file; a later one loads and checks
 * that file. The damage tests therefore construct once to get a good file, change its text and
 * construct again. Errors are compared as the text outcome() gives, and file contents are compared
 * before and after.
 */
#include "contract/transmission_contract/device_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "support/temp_dir.h"
#include "transmission/contract/key_test_support.h"

namespace zivora::contract {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lets a test see the private bytes it must never find on disk.
struct InspectedKey : DeviceKey {
  using DeviceKey::DeviceKey;
  using Key::raw_private;
};

// The path initializer reads data, so data has to stay declared above it. Each test gets a new
// folder and account, and so starts with no key file.
struct DeviceKeyTest : ::testing::Test {
  TempDir data;
  Account account;
  std::filesystem::path path = data / "center-link" / "device.json";
};

TEST_F(DeviceKeyTest, FirstConstructionWritesASealedKeyThatLaterOnesLoad) {
  const InspectedKey made(path, account.protector());
  EXPECT_EQ(made.path(), path);
  EXPECT_TRUE(std::filesystem::exists(data / "center-link" / "device.lock"));
  // The seven characters of "device-" leave 36, the length of a UUID in text form.
  EXPECT_EQ(made.kid().size(), 43u);
  EXPECT_EQ(made.kid().rfind("device-", 0), 0u);

  const json::Value file = file_json(path);
  std::set<std::string> members;
  for (const auto& [name, value] : file.items()) members.insert(name);
  EXPECT_EQ(members, (std::set<std::string>{"key_id", "private", "public"}));
  EXPECT_EQ(file["key_id"], made.kid());
  // Objects in nlohmann::json are sorted by name, so the order of the members in the file does not
  // count here.
  EXPECT_EQ(nlohmann::json(file["public"]), nlohmann::json(made.public_record()));
  EXPECT_FALSE(folder_holds(data.path(), made.raw_private()));

  // The first object is still alive, so a second construction on the same path has to work beside
  // it.
  const InspectedKey loaded(path, account.protector());
  EXPECT_EQ(loaded.kid(), made.kid());
  EXPECT_EQ(loaded.raw_private(), made.raw_private());
  // A signature by the loaded key that verifies under the first object's public record shows that
  // the two halves still belong together after unsealing.
  const json::Value envelope = loaded.sign({{"kind", "zivora.possession.v1"}, {"n", 1}});
  EXPECT_EQ(verify(envelope, made.public_record(), "zivora.possession.v1")["n"], 1);
  EXPECT_FALSE(folder_holds(data.path(), made.raw_private()));
}

TEST_F(DeviceKeyTest, TwoProcessesOnOneAbsentPathEndWithOneKey) {
  // Whichever process comes second has to load the key of the first instead of writing its own
  // over it; otherwise the two ids would differ.
  const auto kids = in_two_processes([&] { return DeviceKey(path, account.protector()).kid(); });
  EXPECT_EQ(kids[0].rfind("device-", 0), 0u);
  EXPECT_EQ(kids[1], kids[0]);
  EXPECT_EQ(DeviceKey(path, account.protector()).kid(), kids[0]);
}

// Whatever is wrong with the file, construction refuses and the file stays
// exactly as it was: no new key takes its place.
TEST_F(DeviceKeyTest, DamagedOrEditedFileIsRefusedAndLeftInPlace) {
  const std::string mismatch = "503 RECOVERY_REQUIRED: Device key metadata mismatch";
  // Sealed by the same account, so it unseals without error. What refuses it later is the
  // comparison with the public part, not the protector.
  const std::string other_sealed = [&] {
    TempDir elsewhere;
    DeviceKey(elsewhere / "device.json", account.protector());
    return file_json(elsewhere / "device.json")["private"].get<std::string>();
  }();
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> damage;
    std::string expected;
  };
  // The returned function captures change by value because it runs long after edit has returned.
  auto edit = [](std::function<void(json::Value&)> change) {
    return [change](const std::string& text) {
      json::Value file = json::Value::parse(text);
      change(file);
      return file.dump();
    };
  };
  // For "repeated member", substr(1) drops the opening brace, so the text starts
  // {"key_id":"x","... and holds key_id twice, which the parser refuses. The last two cases are
  // sealed properly and fail only after unsealing: one on the characters + and /, the other on
  // having five bytes.
  const std::vector<Case> cases = {
      {"empty", [](const std::string&) { return std::string(); },
       "422 INVALID_ARGUMENT: Invalid JSON"},
      {"torn", [](const std::string& text) { return text.substr(0, text.size() / 2); },
       "422 INVALID_ARGUMENT: Invalid JSON"},
      {"repeated member",
       [](const std::string& text) { return "{\"key_id\":\"x\"," + text.substr(1); },
       "422 INVALID_ARGUMENT: Invalid JSON"},
      {"top-level key id", edit([](json::Value& f) { f["key_id"] = "device-other"; }), mismatch},
      {"record's key id", edit([](json::Value& f) { f["public"]["key_id"] = "device-other"; }),
       mismatch},
      {"public key", edit([](json::Value& f) {
         f["public"]["public_key"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
       }),
       mismatch},
      {"algorithm", edit([](json::Value& f) { f["public"]["alg"] = "RS256"; }), mismatch},
      {"member added to the record", edit([](json::Value& f) { f["public"]["extra"] = 1; }),
       mismatch},
      {"private part of another key", edit([&](json::Value& f) { f["private"] = other_sealed; }),
       mismatch},
      {"missing member", edit([](json::Value& f) { f.erase("public"); }), "error"},
      {"not an object", [](const std::string&) { return std::string("[1]"); }, "error"},
      {"private not sealed", edit([](json::Value& f) { f["private"] = "not sealed"; }),
       "El texto protegido no es base64 estricto"},
      {"unsealed text not b64",
       edit([&](json::Value& f) { f["private"] = account.protector()("a+b/", false); }),
       "401 UNAUTHENTICATED: Invalid encoding"},
      {"unsealed bytes not 32",
       edit([&](json::Value& f) { f["private"] = account.protector()(b64("short"), false); }),
       "Clave del dispositivo guardada no válida"},
  };
  DeviceKey(path, account.protector());
  const std::string intact = read_file(path);
  // Every case starts from the intact text, not from the damage of the case before it.
  for (const Case& test : cases) {
    const std::string damaged = test.damage(intact);
    write_file(path, damaged);
    EXPECT_EQ(outcome([&] { DeviceKey(path, account.protector()); }), test.expected) << test.name;
    EXPECT_EQ(read_file(path), damaged) << test.name;
  }
}

// Extra members are tolerated at the top level only; one inside the public record is a mismatch,
// as the damage cases show.
TEST_F(DeviceKeyTest, MembersBesideTheThreeAreIgnored) {
  const std::string kid = DeviceKey(path, account.protector()).kid();
  json::Value file = file_json(path);
  file["comment"] = "kept by hand";
  write_file(path, file.dump());
  EXPECT_EQ(DeviceKey(path, account.protector()).kid(), kid);
}

TEST_F(DeviceKeyTest, AnotherAccountCannotUnsealAndChangesNothing) {
  DeviceKey(path, account.protector());
  const std::string intact = read_file(path);
  Account other;
  EXPECT_THROW(DeviceKey(path, other.protector()), OsError);
  EXPECT_EQ(read_file(path), intact);
}

TEST_F(DeviceKeyTest, RefusedSealWritesNoFile) {
  const identity::Protector refusing = [](std::string_view, bool) -> std::string {
    throw OsError("El sistema no pudo proteger el acceso del centro");
  };
  EXPECT_THROW(DeviceKey(path, refusing), OsError);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The refused attempt must leave nothing behind that stops a later one on the same path.
  EXPECT_NE(DeviceKey(path, account.protector()).kid(), "");
}

}  // namespace
}  // namespace zivora::contract
