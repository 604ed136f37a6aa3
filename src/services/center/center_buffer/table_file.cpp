#include "services/center/center_buffer/table_file.h"

#include <exception>

#include "common/problem_log.h"

namespace zivora::center {

TableFile::TableFile(const BufferOwner& owner, const json::Value& row, const std::string& token,
                     const std::string& relative, double timeout)
    : path_("/api/v1/obs-local/" + relative),
      headers_{{"Authorization", "Bearer " + token}, {"X-Zivora-Center", "1"}} {
  if (owner.headers) headers_ = owner.headers(row, relative, headers_);
  connection_ = owner.connection ? owner.connection(row, timeout)
                                 : center_link::plain_connection(row.at("address"), timeout);
}

TableFile::~TableFile() {
  try {
    connection_->close();
  } catch (const std::exception& error) {
    // The transfer is over either way; the table's end of it is its own.
    log_problem("cierre de la conexión con la mesa", error.what());
  }
}

}  // namespace zivora::center
