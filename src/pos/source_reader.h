#pragma once
// The occupancy observer's reader of the Korvane point-of-sale database.
//
// The database belongs to another program that writes it at any moment, so
// it is never opened with SQLite and never written: its files are read as
// plain bytes, read-only, and every SQLite step (the write-ahead log's
// recovery included) runs on a private copy in the observer's own folder.
// A copy counts only when the files did not change while it was taken.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zivora::pos {

// One file of the source: its suffix and, when it exists, its size, its
// modification time in nanoseconds and its first 136 bytes.
struct SignatureEntry {
  struct Figures {
    std::uintmax_t size;
    std::int64_t mtime_ns;
    std::string header;
    bool operator==(const Figures&) const = default;
  };
  std::string suffix;
  std::optional<Figures> figures;
  bool operator==(const SignatureEntry&) const = default;
};
// The database, "-wal", "-shm" and "-journal", in this order.
using Signature = std::vector<SignatureEntry>;
// Suffix ("" for the database, "-wal" when the log exists) to whole bytes.
using Capture = std::map<std::string, std::string>;

class SourceReader {
 public:
  // Both paths are made absolute with links resolved and the workspace is
  // created. The source may not be the workspace or lie inside it:
  // InvalidValue "La base de origen debe estar fuera de los
  // archivos temporales del conector".
  SourceReader(const std::filesystem::path& source, const std::filesystem::path& workspace);

  // Throw std::filesystem::filesystem_error (no such file for a missing
  // database; a missing companion is no failure).
  Signature signature() const;
  Capture capture() const;

  // A stable snapshot {"points", "occupied"}, answered from the cache while
  // the files are unchanged. Fails with std::runtime_error carrying the
  // operator's Spanish text, a file-system error or sqlite::Error; a failed
  // read keeps the cache and leaves no temporary folder.
  json::Value read();

  const std::filesystem::path source;
  const std::filesystem::path workspace;

 private:
  // Queries a copy of `first`; nothing when the source changed meanwhile.
  std::optional<json::Value> query_copy(const Capture& first, const Signature& before);

  std::optional<Signature> cached_signature_;
  std::optional<json::Value> cached_;
};

}  // namespace zivora::pos
