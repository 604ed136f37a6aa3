#pragma once
// The table's own touch monitor: the kiosk browser on the table's computer
// becomes a table display without a pairing code by redeeming a one-time
// launch token that the desktop service puts in the kiosk address. A
// browser of the local administration panel that opens the table page gets
// a display of its own, never the monitor's, so that it cannot unpair the
// kiosk.
//
// A component of the Store (`desktop`), with effect only while the
// configuration's `desktopMode` is true. Launch tokens live only in memory
// as SHA-256 digests; the registered monitor is the one row of
// `desktop_display`, which names its row of `displays`.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/mutex.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::discovery {

inline constexpr const char* kMonitorName = "Monitor táctil local";
inline constexpr const char* kPanelDisplayName = "Panel local";

class DesktopAccess {
 public:
  // Wall-clock Unix seconds.
  using Clock = std::function<double()>;

  // Touches no database: `desktop_display` appears with the first
  // redemption.
  explicit DesktopAccess(store::StoreCore& store, Clock clock = {});

  // A new launch token, redeemable once within 60 s. Pending tokens past
  // their expiry are dropped first, and when five or more remain all of them
  // go, so that no caller can pile them up.
  std::string issue() EXCLUDES(lock_);

  // The monitor's new display credential for a pending, unexpired launch
  // token; nothing for any other value (not text, a length outside 20..100
  // characters, unknown, used or expired). The token is spent by the
  // attempt. Database failures propagate, and so does a configuration
  // without a textual `tableId` (a JSON access error, malformed input).
  std::optional<std::string> consume(const json::Value& token) EXCLUDES(lock_);

  // The credential of a new display of the configured table, named
  // kPanelDisplayName and never registered as the monitor: what the table
  // page gives a browser of the local panel, to reach the screens' routes
  // of the gateway (the review, the live view). The monitor's credential
  // stays as it is. Database failures propagate, and so does a
  // configuration without a textual `tableId`.
  std::string panel_credential();

  // Whether the display record (as `authenticate` answers it) is the
  // registered monitor; always false outside desktop mode.
  bool is_monitor(const json::Value& display);

  store::StoreCore& store;

 private:
  Clock clock_;
  platform::Mutex lock_;
  // Token digest to expiry (Unix seconds).
  std::map<std::string, double> pending_ GUARDED_BY(lock_);
};

}  // namespace zivora::discovery
