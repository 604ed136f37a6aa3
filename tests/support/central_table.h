#pragma once
// A table PC as a venue Center meets it while enrolling it centrally: on
// plain HTTP only "tls-info", over HTTPS (its own certificate for
// 127.0.0.1) "info", "pair" with a one-use code, its central identity, the
// mapping proof and the registration proof signed with its device key, and
// "prepare", "state" and "release" for the paired Center.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/json.h"

namespace zivora::contract {
class DeviceKey;
class DeviceTLS;
}  // namespace zivora::contract

namespace zivora::testing {

class CentralTable {
 public:
  // Keys in `folder`; `authority_origin` is what its registration proofs
  // cover, `authority_public` the key mapping challenges are signed with.
  CentralTable(std::filesystem::path folder, std::string authority_origin,
               json::Value authority_public);
  ~CentralTable();

  // A new one-use pairing code, dashes between its groups.
  std::string new_code();
  std::string base() const;  // "127.0.0.1:<plain port>"
  std::string https_address() const;
  std::string server_id() const { return server_id_; }
  std::string device_id() const { return device_id_; }
  std::string pin() const;
  // Paths of the calls received over either listener, oldest first.
  std::vector<std::string> calls() const;
  // The names the Center paired under.
  std::vector<std::string> pairing_names() const;

  // What tests change between enrolments.
  void set_server_id(std::string id);
  void set_profile_id(std::string id);
  void set_announced_address(std::string address);
  // Reports another TLS pin in its central identity from now on.
  void set_tls_pin_override(std::optional<std::string> pin);

 private:
  json::Value answer(const http::Request& request, int& status);
  void serve(http::Request& request, http::Response& response);

  struct Options {
    std::filesystem::path folder;
    std::string authority_origin;
    json::Value authority_public;
    std::string profile_id = "QA-LOOPBACK-CENTER";
    // The address "tls-info" names; empty for its own HTTPS address.
    std::string announced_address = {};
  };

  Options options_;
  std::unique_ptr<contract::DeviceKey> key_;
  std::unique_ptr<contract::DeviceTLS> tls_;
  std::string installation_id_;
  std::string device_id_;
  std::string mini_challenge_id_;
  std::unique_ptr<http::Server> plain_;
  std::unique_ptr<http::Server> secure_;

  mutable std::mutex mutex_;
  std::string server_id_;                    // guarded by mutex_
  std::vector<std::string> codes_;           // guarded by mutex_
  std::vector<std::string> tokens_;          // guarded by mutex_
  std::vector<std::string> calls_;           // guarded by mutex_
  std::vector<std::string> names_;           // guarded by mutex_
  std::optional<std::string> pin_override_;  // guarded by mutex_
};

}  // namespace zivora::testing
