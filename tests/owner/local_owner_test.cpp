// The owner account, the password check and its throttle, and the sessions.
#include "table/owner/local_owner.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "contract/owner_crypto/owner_crypto.h"
#include "owner_fixture.h"

namespace zivora::testing {
namespace {

using owner::LocalOwner;

// Refusals are compared as status and message together, so a change of wording in the component
// fails these tests just as a change of status does.
const Refusal kThrottled{429, "Espera cinco minutos antes de intentar de nuevo."};
const Refusal kUnfitPassword{422, "Elige y confirma una contraseña local de 12 a 128 caracteres."};
const Refusal kExists{409, "El administrador ya existe. Su contraseña se conserva."};

// Writes the high half of each byte first, in lower case, to match the form of the expected
// vector.
std::string hex(const sqlite::Blob& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

// Counts pieces, not bytes: repeat("ñ", 128) gives 128 characters in 256 bytes, which the length
// cases rely on.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(OwnerVerifier, IsScryptWithTheAccountParameters) {
  // The published scrypt vector for N 16384, r 8, p 1: its first 32 bytes.
  const std::string salt = "SodiumChloride";
  // A fixed vector ties down the cost parameters. If one of them changed, verifiers already stored
  // would no longer match their passwords.
  EXPECT_EQ(
      hex(owner_crypto::password_verifier("pleaseletmein", sqlite::Blob(salt.begin(), salt.end()))),
      "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2");
  // Both calls use the same salt and the passwords differ in their last letter, so the difference
  // can only come from the password.
  const sqlite::Blob other(32, 7);
  EXPECT_NE(owner_crypto::password_verifier("pleaseletmein", other),
            owner_crypto::password_verifier("pleaseletmeim", other));
  // Characters go in as their UTF-8 bytes.
  EXPECT_EQ(owner_crypto::password_verifier("contraseña", other),
            owner_crypto::password_verifier("contrase\xc3\xb1"
                                            "a",
                                            other));
}

TEST_F(OwnerTest, StoreBuildsTheComponentAndItsFourTables) {
  ASSERT_NE(store->local_owner, nullptr);
  for (const char* table : {"zivora_local_owner", "zivora_local_pin", "zivora_pin_throttle",
                            "zivora_owner_preferences"}) {
    EXPECT_EQ(cell<std::int64_t>(std::string("SELECT count(*) FROM sqlite_master WHERE name='") +
                                 table + "'"),
              1)
        << table;
  }
  // Single-row tables: no second row can ever appear.
  EXPECT_THROW(execute("INSERT INTO zivora_owner_preferences VALUES(2,1)"), sqlite::Error);
  // An owner is required even while none is enrolled; the two answers are independent.
  EXPECT_FALSE(owner->enrolled());
  EXPECT_TRUE(owner->required());
}

TEST_F(OwnerTest, CreationAcceptsTwelveToOneHundredTwentyEightCharacters) {
  struct Case {
    const char* name;
    json::Value body;
    bool accepted;
  };
  const std::string twelve = "abcdefghijkl";
  const std::string accented12 = "ñáéíóúüñáéíó";  // 12 characters, 24 bytes
  const std::string accented128 = repeat("ñ", 128);
  // Fills both fields with the same text, so that in the length cases nothing but the length can
  // cause a refusal.
  auto both = [](const std::string& password) {
    return json::Value{{"password", password}, {"confirmation", password}};
  };
  const Case cases[] = {
      {"11 characters", both("abcdefghijk"), false},
      {"12 characters", both(twelve), true},
      {"128 characters", both(repeat("a", 128)), true},
      {"129 characters", both(repeat("a", 129)), false},
      {"12 accented characters", both(accented12), true},
      {"128 characters of 256 bytes", both(accented128), true},
      {"129 accented characters", both(repeat("ñ", 129)), false},
      {"no confirmation", {{"password", twelve}}, false},
      {"confirmation differs in one character",
       {{"password", twelve}, {"confirmation", "abcdefghijkL"}},
       false},
      {"password a number",
       {{"password", 123456789012345}, {"confirmation", 123456789012345}},
       false},
      {"no password", {{"confirmation", twelve}}, false},
  };
  // The cases share one database. Each must therefore leave the owner table empty for the next: an
  // accepted case deletes its row, a refused one must not have written any.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      std::string token = owner->create(c.body);
      EXPECT_TRUE(owner->authenticated(token));
      // The salt is drawn at creation, so the expected verifier has to be computed from the stored
      // one.
      auto salt = cell<sqlite::Blob>("SELECT salt FROM zivora_local_owner");
      EXPECT_EQ(cell<sqlite::Blob>("SELECT verifier FROM zivora_local_owner"),
                owner_crypto::password_verifier(c.body["password"].get<std::string>(), *salt));
      // Without this the next accepted case would meet an existing owner and get the 409 instead
      // of a token.
      execute("DELETE FROM zivora_local_owner");
    } else {
      EXPECT_EQ(refusal([&] { owner->create(c.body); }), kUnfitPassword);
      EXPECT_FALSE(owner->enrolled());
    }
  }
}

TEST_F(OwnerTest, CreationStoresOnlySaltAndVerifier) {
  const std::string token = create();
  EXPECT_TRUE(owner->enrolled());
  EXPECT_TRUE(owner->authenticated(token));
  EXPECT_EQ(cell<std::string>("SELECT username FROM zivora_local_owner WHERE id=1"), "ADM");
  EXPECT_EQ(cell<sqlite::Blob>("SELECT salt FROM zivora_local_owner")->size(), 32u);
  EXPECT_EQ(cell<sqlite::Blob>("SELECT verifier FROM zivora_local_owner")->size(), 32u);
  // The creation time comes from the wall clock; the monotonic clock would give 1000 here.
  EXPECT_EQ(cell<double>("SELECT created FROM zivora_local_owner"), wall);

  // The password appears nowhere on disk.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
    // The walk also yields directories, which cannot be read as files. Each regular file under the
    // folder is searched, so side files that SQLite keeps next to the database are covered as
    // well.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(kPassword), std::string::npos) << entry.path();
  }
}

TEST_F(OwnerTest, SecondCreationKeepsTheAccount) {
  create();
  const auto verifier = cell<sqlite::Blob>("SELECT verifier FROM zivora_local_owner");
  // The input check comes first, the existing owner second.
  EXPECT_EQ(refusal([&] { create("otra-clave-valida-2026"); }), kExists);
  EXPECT_EQ(refusal([&] { create("corta"); }), kUnfitPassword);
  // Neither refused call may have replaced the verifier, and the first password must still log in.
  EXPECT_EQ(cell<sqlite::Blob>("SELECT verifier FROM zivora_local_owner"), verifier);
  EXPECT_NO_THROW(login());
}

TEST_F(OwnerTest, ConcurrentCreationsMakeOneAccount) {
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // the vector does not move. The joins below come before the results are read.
  std::vector<std::pair<int, std::string>> results(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { results[i] = refusal([&] { create(); }); });
  }
  for (auto& thread : threads) thread.join();
  // The fixture's refusal() answers {0, "sin rechazo"} when nothing was thrown, so this counts the
  // creations that succeeded.
  EXPECT_EQ(std::count(results.begin(), results.end(), Refusal{0, "sin rechazo"}), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), kExists), 2);
}

TEST_F(OwnerTest, LoginRefusesEveryWrongPartAlike) {
  // No owner yet: refused after the full work, and counted.
  EXPECT_EQ(refusal([&] { login(); }), kWrongPassword);
  create();
  struct Case {
    const char* name;
    json::Value body;
  };
  const Case cases[] = {
      {"user name in lower case", {{"username", "adm"}, {"password", kPassword}}},
      {"no user name", {{"password", kPassword}}},
      {"wrong password", {{"username", "ADM"}, {"password", "mesa-de-billar-2024"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { owner->login(c.body); }), kWrongPassword) << c.name;
  }
  // Four refusals so far; the right password still passes and clears them.
  EXPECT_TRUE(owner->authenticated(login()));
  // Shows that the success above cleared the list. With the earlier four still held, the first of
  // these would be the fifth refusal and the second would already get the 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refusal([&] { login("equivocada-000"); }), kWrongPassword);
  EXPECT_NO_THROW(login());
}

TEST_F(OwnerTest, FiveRefusalsHoldEveryLoginForFiveMinutes) {
  create();
  // The fifth refusal is itself still answered as a wrong password; the limit shows from the next
  // call on, here at 1050.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(refusal([&] { login("equivocada-000"); }), kWrongPassword);
    monotonic += 10;  // the first refusal lies at 1000, the fifth at 1040
  }
  EXPECT_EQ(refusal([&] { login(); }), kThrottled);
  // Passwords that are refused before the throttle is asked neither wait
  // nor count.
  EXPECT_EQ(refusal([&] { login(repeat("a", 129)); }), kWrongPassword);
  // A password that is not a string gets the 401 of a wrong one, even while the throttle holds.
  EXPECT_EQ(refusal([&] { owner->login({{"username", "ADM"}, {"password", 5}}); }), kWrongPassword);

  // The oldest refusal is 299.5 s old and still counts, so five remain. The throttled attempts are
  // not counted themselves: if they were, more than four would remain at 1300 and the right
  // password would still be held.
  monotonic = 1299.5;
  EXPECT_EQ(refusal([&] { login(); }), kThrottled);
  monotonic = 1300;  // the first refusal is 300 s old: four remain
  EXPECT_TRUE(owner->authenticated(login()));
  // The success emptied the list: four more refusals do not throttle.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refusal([&] { login("equivocada-000"); }), kWrongPassword);
  EXPECT_NO_THROW(login());
}

TEST_F(OwnerTest, SessionsLastNineHundredSecondsFromIssue) {
  const std::string token = create();
  // Nine steps of 99.9 s reach 1899.1. Each check uses the session, yet its end stays at 1900,
  // because the time runs from issue and not from last use.
  for (int i = 0; i < 9; ++i) {
    monotonic += 99.9;
    EXPECT_TRUE(owner->authenticated(token));
  }
  // Set from the start value instead of added on, so the rounding of the steps above plays no part
  // at the boundary.
  monotonic = 1000 + 899.999;
  EXPECT_TRUE(owner->authenticated(token));
  // The end is exclusive: at exactly 900 s the session is over.
  monotonic = 1000 + 900;
  EXPECT_FALSE(owner->authenticated(token));

  for (const std::string& other : {std::string(), repeat("a", 129), token + "x"}) {
    EXPECT_FALSE(owner->authenticated(other)) << other;
  }
}

TEST_F(OwnerTest, NinthSessionEndsTheOtherEight) {
  // Creation issues the first session and the seven logins bring the number to eight, the most
  // that may exist together.
  std::vector<std::string> tokens{create()};
  for (int i = 0; i < 7; ++i) tokens.push_back(login());
  for (const auto& token : tokens) EXPECT_TRUE(owner->authenticated(token));
  // The login past the cap drops all earlier sessions, not just the oldest.
  const std::string ninth = login();
  for (const auto& token : tokens) EXPECT_FALSE(owner->authenticated(token));
  EXPECT_TRUE(owner->authenticated(ninth));

  // Expired sessions make room before the cap is counted.
  monotonic += 900;
  std::vector<std::string> fresh;
  // The ninth session above is now exactly 900 s old. If it still took up a place, the last of
  // these eight logins would exceed the cap and end the seven before it.
  for (int i = 0; i < 8; ++i) fresh.push_back(login());
  for (const auto& token : fresh) EXPECT_TRUE(owner->authenticated(token));
}

TEST_F(OwnerTest, LogoutEndsOnlyItsOwnSession) {
  const std::string first = create();
  const std::string second = login();
  // An empty or unknown token is accepted quietly: logout does not throw and ends nothing.
  owner->logout("");
  owner->logout("no-es-una-sesion");
  EXPECT_TRUE(owner->authenticated(first));
  owner->logout(first);
  EXPECT_FALSE(owner->authenticated(first));
  EXPECT_TRUE(owner->authenticated(second));
}

TEST_F(OwnerTest, RestartEndsSessionsAndThrottleButKeepsTheAccount) {
  const std::string token = create();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refusal([&] { login("equivocada-000"); }), kWrongPassword);
  EXPECT_EQ(refusal([&] { login(); }), kThrottled);
  // The new component sits on the same store. Sessions and password refusals are held in the
  // component and go with the old one; the account is in the database and stays.
  restart();
  EXPECT_FALSE(owner->authenticated(token));
  EXPECT_TRUE(owner->enrolled());
  EXPECT_TRUE(owner->required());
  EXPECT_TRUE(owner->authenticated(login()));
}

// A password check holds its lock through the scrypt work; the session
// check of every other request, and a logout, must not wait for it.
TEST_F(OwnerTest, SessionsAreCheckedWhileAPasswordCheckRuns) {
  // Guards checking, release and checker, which the test thread, the checking thread and the clock
  // callback share.
  std::mutex mutex;
  std::condition_variable changed;
  bool checking = false;
  bool release = false;
  // A default id equals that of no running thread, so the clock calls made by create() and login()
  // below pass straight through until the checking thread enters itself here.
  std::thread::id checker;
  // The check reads the clock under its lock, before hashing: the checking
  // thread stops there until the test lets it go.
  owner = std::make_unique<LocalOwner>(
      *store,
      [&] {
        std::unique_lock guard(mutex);
        if (std::this_thread::get_id() == checker) {
          checking = true;
          changed.notify_all();
          // Waiting gives up the mutex, so other threads can still read the clock while this one
          // is stopped. Holding it would block the session check in the test's own clock and not
          // in the component.
          changed.wait(guard, [&] { return release; });
        }
        return monotonic;
      },
      [this] { return wall; });
  // Both sessions are issued before the check starts, because a login is a password check too and
  // would wait behind it.
  const std::string token = create();
  const std::string other = login();

  std::thread check([&] {
    {
      // The thread records its own id before it calls the component, so its first clock read is
      // sure to be caught.
      std::lock_guard guard(mutex);
      checker = std::this_thread::get_id();
    }
    owner->verify_password({{"username", "ADM"}, {"password", kPassword}});
  });
  {
    std::unique_lock guard(mutex);
    // From here on the password check is known to be under way. The predicate also covers a
    // notification sent before this wait began.
    changed.wait(guard, [&] { return checking; });
  }
  // The async policy forces a thread of its own. A deferred call would not run until get(), and
  // wait_for would report "deferred" instead of "ready".
  auto answers = std::async(std::launch::async, [&] {
    owner->logout(other);
    return std::make_pair(owner->authenticated(token), owner->authenticated(other));
  });
  // The time limit turns a session check that waits for the lock into a failed expectation rather
  // than a test that hangs.
  const auto ready = answers.wait_for(std::chrono::seconds(20));
  {
    // The checker must be let go whatever the wait gave, and before the join, which would
    // otherwise not return. The result is therefore judged only afterwards.
    std::lock_guard guard(mutex);
    release = true;
  }
  changed.notify_all();
  check.join();
  EXPECT_EQ(ready, std::future_status::ready) << "the session check waited for the password check";
  // The logout took effect during the password check, and the other session was left alone.
  EXPECT_EQ(answers.get(), std::make_pair(true, false));
}

}  // namespace
}  // namespace zivora::testing
