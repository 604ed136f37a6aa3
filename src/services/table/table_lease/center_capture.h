#pragma once
// Through this component a venue Center records on the table: the
// automatic-recording permission of each Center's viewer grant (given in
// advance by an invite carried over at pairing, or later from the local
// panel), the grants' 20-second leases, and the Center-owned recording that
// a lease starts on an idle table and that ends when no lease is left or
// when a start from the table or a point of sale takes over.
//
// Its four tables of `zud.avorir` (`center_permissions`, `center_invites`,
// `center_leases`, `center_owned`) are written and read by it alone. Lease
// and ownership changes run under the Store's lock; permission reads and
// invites are single units of work without it.
#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"
#include "table/store/center_faces.h"

namespace zivora::sessions {
class Store;
}

namespace zivora::table_lease {

class CenterCapture : public store::LeaseKeeper {
 public:
  // Creates the four tables when they are missing; database failures
  // propagate. `lease` is how long a lease lasts (the Center renews every
  // 3 s); tests shorten it.
  explicit CenterCapture(sessions::Store& store,
                         std::chrono::milliseconds lease = std::chrono::seconds(20));

  // The component the Store was built with (null when it has none).
  static CenterCapture* of(sessions::Store& store);

  // Whether the grant's Center may record automatically on this table.
  bool allowed(const std::string& gid) const;
  // The local panel's permission change {"id", "allowed"}: {"allowed": b}.
  // ApiError 422 when `allowed` is no boolean, 404 "Acceso no encontrado"
  // for a grant that is unknown or revoked; a withdrawal ends the leases at
  // once.
  json::Value permit(const json::Value& body);
  // Records the permission that the grant made from this install code gets.
  void invite(const std::string& code, bool allowed);
  // A Center redeemed `code` for grant `gid`: the invite, when there is one,
  // becomes the grant's permission.
  void paired(const std::string& code, const std::string& gid);

  // The table's newest session (the session view), whatever its state.
  std::optional<json::Value> current() const;
  // The lease status {status, active, ready, allowed, ownedByCenter, error}.
  json::Value status(const std::string& gid) const;

  // Takes or renews the grant's lease and starts a Center-owned recording on
  // an idle table, or resumes the Center-owned one that a restart of the
  // table interrupted; the lease status. ApiError 409 while the newest
  // session is otherwise interrupted, or closing, saying what the person at
  // the table may do; 503 or 507 while the table's video drive cannot
  // record (gone, not answering, full), with no session recorded; the
  // Store's other refusals of the start and of the resume pass on.
  json::Value acquire(const json::Value& grant);
  // {"released": true}
  json::Value release(const json::Value& grant);
  bool handoff(const std::string& sid) override;
  void tick() override;

 private:
  // What a lease round does about the table's newest session, once its
  // lease is renewed; `resumed` names the session to resume. ApiError 409
  // while the session waits, interrupted or closing, for somebody else.
  enum class Next { nothing, resume, start };
  Next decide(const std::string& gid, std::string& resumed);
  // A Center-owned recording started on the idle table; ApiError, in the
  // lease's words, when its drive cannot record.
  void start_owned(const json::Value& grant);
  std::string table_id() const;
  // Whether `session` is the Center's own recording as the table's start-up
  // repair left it.
  bool restarted_center_recording(const json::Value& session) const;
  void close_owned(const std::string& sid, const char* reason);

  sessions::Store& store_;
  const double lease_seconds_;
};

}  // namespace zivora::table_lease
