#include "table_lease/lease_fixture.h"

#include "common/clock.h"

namespace zivora::testing {

table_lease::CenterCapture& LeaseTest::make_leases(StandIn kind, std::chrono::milliseconds lease,
                                                   sessions::StoreOptions options) {
  options.center_components = [lease](sessions::Store& store) {
    store.center_capture = std::make_unique<table_lease::CenterCapture>(store, lease);
  };
  make_store(kind, std::move(options));
  leases = table_lease::CenterCapture::of(*store);
  return *leases;
}

json::Value LeaseTest::add_grant(const std::string& id, const std::string& table, double seconds) {
  const double now = unix_now();
  store->db([&](sqlite::Connection& connection) {
    connection.execute(
        "INSERT INTO broadcast_grants(id,name,table_id,token_hash,created,expires) "
        "VALUES(?,?,?,?,?,?)",
        id, "Centro " + id, table, "hash-" + id, now, now + seconds);
  });
  return {{"id", id}, {"table_id", table}, {"expires", now + seconds}};
}

void LeaseTest::revoke(const std::string& id) {
  store->db([&](sqlite::Connection& connection) {
    connection.execute("UPDATE broadcast_grants SET revoked=1 WHERE id=?", id);
  });
}

void LeaseTest::set_permission(const std::string& id, bool allowed) {
  ASSERT_EQ(leases->permit({{"id", id}, {"allowed", allowed}}),
            (json::Value{{"allowed", allowed}}));
}

int LeaseTest::lease_count() const {
  return store->db([](sqlite::Connection& connection) {
    return static_cast<int>(
        connection.query_one("SELECT COUNT(*) FROM center_leases")->get<std::int64_t>(0));
  });
}

std::string LeaseTest::owned() const {
  return store->db([](sqlite::Connection& connection) {
    const auto row = connection.query_one("SELECT session_id FROM center_owned");
    return row ? row->get<std::string>(0) : std::string();
  });
}

}  // namespace zivora::testing
