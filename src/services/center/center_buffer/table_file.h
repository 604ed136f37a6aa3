#pragma once
// One of a table's "/api/v1/obs-local/" files that the Center's buffer
// fetches (a chunk of its buffer, a clip it cut): the connection to the
// table, with the table's token and the media bridge's headers, closed
// however the transfer ends.
#include <memory>
#include <string>

#include "common/http_headers.h"
#include "common/json.h"
#include "contract/center_link/table_connection.h"
#include "services/center/center_buffer/center_buffer.h"

namespace zivora::center {

class TableFile {
 public:
  // The bridge's headers are made before the connection: its deadline is
  // for the file's own transfer. `timeout` bounds each wait for the table.
  TableFile(const BufferOwner& owner, const json::Value& row, const std::string& token,
            const std::string& relative, double timeout);
  ~TableFile();
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;

  center_link::TableConnection& connection() { return *connection_; }
  const http::Headers& headers() const { return headers_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  http::Headers headers_;
  std::unique_ptr<center_link::TableConnection> connection_;
};

}  // namespace zivora::center
