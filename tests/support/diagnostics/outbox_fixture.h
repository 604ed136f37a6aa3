#pragma once
// An outbox over a temporary data folder with an owner the test shapes, a
// clock it moves and sealing that only marks what it seals.
#include <optional>
#include <string>

#include "shared/support/support_diagnostics.h"
#include "support/temp_dir.h"

namespace zivora::testing {

class FakeOwner : public support::SupportOwner {
 public:
  explicit FakeOwner(std::filesystem::path data) : data_(std::move(data)) {}
  json::Value config() const override { return configuration; }
  std::filesystem::path data() const override { return data_; }
  std::optional<std::string> installation_id() const override { return identifier; }
  std::optional<support::CaptureState> capture() const override { return capture_state; }
  bool has_performance() const override { return snapshot.has_value(); }
  json::Value performance_snapshot() const override { return *snapshot; }

  json::Value configuration = json::Value::object();
  std::optional<std::string> identifier = "6f1d2c3b-4a59-4e8f-9a7b-0c1d2e3f4a5b";
  std::optional<support::CaptureState> capture_state;
  std::optional<json::Value> snapshot;

 private:
  std::filesystem::path data_;
};

class Outbox {
 public:
  Outbox();

  // A new component over the same folder, with the same clock and sealing.
  support::SupportDiagnostics make() const;
  // The ZIP entries of a stored report, in order.
  std::vector<std::pair<std::string, std::string>> entries(const std::string& rid) const;

  TempDir home;
  FakeOwner owner;
  double now = 1'800'000'000;
  std::uintmax_t free = std::uintmax_t(1) << 40;
  support::SupportDiagnostics component;
};

// A small PNG, as base64 text.
std::string png_base64(int width = 4, int height = 3);

}  // namespace zivora::testing
