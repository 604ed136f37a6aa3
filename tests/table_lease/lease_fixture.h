#pragma once
// A Store on a stand-in recorder with the Center lease keeper and chunk
// buffer built in, and viewer grants written straight into its database.
#include <chrono>
#include <string>

#include "common/json.h"
#include "services/table/table_lease/center_capture.h"
#include "sessions/store_fixture.h"

namespace zivora::testing {

class LeaseTest : public StoreTest {
 protected:
  // Builds the Store with its lease keeper; `lease` is how long a lease lasts.
  table_lease::CenterCapture& make_leases(
      StandIn kind, std::chrono::milliseconds lease = std::chrono::seconds(20),
      sessions::StoreOptions options = quick_options());
  // Writes a grant of `table` valid for `seconds` and answers its record as
  // the OBS-local routes hand it over.
  json::Value add_grant(const std::string& id, const std::string& table = "mesa-01",
                        double seconds = 3600);
  void revoke(const std::string& id);
  void set_permission(const std::string& id, bool allowed);
  int lease_count() const;
  std::string owned() const;  // "" when no row

  table_lease::CenterCapture* leases = nullptr;
};

}  // namespace zivora::testing
