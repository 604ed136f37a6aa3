#pragma once
// A Store on a temporary data folder and a LocalOwner on it whose two clocks
// the test moves by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/json.h"
#include "support/temp_dir.h"
#include "table/owner/local_owner.h"

namespace zivora::testing {

inline constexpr const char* kPassword = "mesa-de-billar-2025";

// A refusal as the owner's calls throw it: status and message.
using Refusal = std::pair<int, std::string>;
inline const Refusal kWrongPassword{401, "Usuario o contraseña local incorrectos."};

class OwnerTest : public ::testing::Test {
 protected:
  OwnerTest() { restart(); }
  ~OwnerTest() override { store->stop(std::chrono::seconds(10)); }

  // A new component on the same database, as after a restart of the server.
  void restart() {
    owner = std::make_unique<owner::LocalOwner>(
        *store, [this] { return monotonic; }, [this] { return wall; });
  }

  std::string create(const std::string& password = kPassword) {
    return owner->create({{"password", password}, {"confirmation", password}});
  }
  std::string login(const std::string& password = kPassword) {
    return owner->login({{"username", "ADM"}, {"password", password}});
  }

  template <typename T>
  std::optional<T> cell(const std::string& sql) {
    return store->db([&](sqlite::Connection& connection) -> std::optional<T> {
      auto row = connection.query_one(sql);
      if (!row) return std::nullopt;
      return row->get<T>(0);
    });
  }
  void execute(const std::string& sql) {
    store->db([&](sqlite::Connection& connection) { connection.exec(sql); });
  }

  TempDir temp;
  double monotonic = 1000;
  double wall = 1'750'000'000.25;
  std::unique_ptr<sessions::Store> store = std::make_unique<sessions::Store>(
      json::Value{{"apiToken", "prueba-token-administrador-0123456789abcdef"},
                  {"tableId", "mesa-01"},
                  {"dataDir", (temp.path() / "data").string()},
                  {"source", "testsrc"}});
  std::unique_ptr<owner::LocalOwner> owner;
};

// Runs `action` and answers the ApiError it raised as {status, message}.
template <typename Action>
std::pair<int, std::string> refusal(Action&& action) {
  try {
    action();
  } catch (const ApiError& error) {
    return {error.status(), error.message()};
  }
  return {0, "sin rechazo"};
}

}  // namespace zivora::testing
