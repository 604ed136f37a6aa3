#pragma once
// The body of a table's answer that TableConnection::open() began, as the
// source of a relay to a client who sets the pace.
#include <cstddef>
#include <string>

#include "common/paced_relay.h"
#include "contract/center_link/table_connection.h"

namespace zivora::center_link {

class TableBody : public http::RelaySource {
 public:
  explicit TableBody(TableConnection& connection) : connection_(connection) {}

  std::string read(std::size_t max, bool wait) override {
    if (!wait && !connection_.body_waiting()) return {};
    return connection_.read(max);
  }
  bool ended() const override { return connection_.body_ended(); }
  std::size_t pace() override { return connection_.pace(); }

 private:
  TableConnection& connection_;
};

}  // namespace zivora::center_link
