#pragma once
// The occupancy observer's reader of the Korvane point-of-sale database.
//
// The database belongs to another program that writes it at any moment, so
// it is never opened with SQLite and never written: its files are read as
// plain bytes, read-only, and every SQLite step (the write-ahead log's
// recovery included) runs on a private copy in the observer's own folder.
// A copy counts only when the files did not change while it was taken. The
// database may be tens of megabytes and is read three times a change, so
// its bytes are held once and later reads are compared block by block.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A file's whole bytes in storage that is kept from one read to the next
// and only grows, so that reading a file of about the same size again
// neither allocates nor clears memory.
class HeldBytes {
 public:
  // Reads the file to its end, whatever its size was a moment ago (it may
  // be growing); false, holding nothing, when it does not exist.
  bool read(const std::filesystem::path& path);
  bool present() const { return present_; }
  std::string_view bytes() const { return {storage_.get(), length_}; }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  bool present_ = false;
};

class SourceReader {
 public:
  // Both paths are made absolute with links resolved and the workspace is
  // created. The source may not be the workspace or lie inside it:
  // InvalidValue "La base de origen debe estar fuera de los
  // archivos temporales del conector".
  SourceReader(const std::filesystem::path& source, const std::filesystem::path& workspace);

  // These throw std::filesystem::filesystem_error (no such file for a
  // missing database; a missing companion is no failure).
  Signature signature() const;
  // Reads the database and, when it exists, its log whole into the reader's
  // held bytes.
  void capture();
  // The bytes the last capture read of the file with this suffix ("" or
  // "-wal"); nothing when it did not exist.
  std::optional<std::string_view> captured(const std::string& suffix) const;
  // Whether both files still hold the captured bytes: they are read again
  // in blocks, each compared as it comes, up to the first difference.
  bool unchanged_since_capture();

  // A stable snapshot {"points", "occupied"}, answered from the cache while
  // the files are unchanged. Fails with std::runtime_error carrying the
  // operator's Spanish text, a file-system error or sqlite::Error; a failed
  // read keeps the cache and leaves no temporary folder.
  json::Value read();

  const std::filesystem::path source;
  const std::filesystem::path workspace;

 private:
  // Queries a copy of the captured bytes; nothing when the source changed
  // meanwhile.
  std::optional<json::Value> query_copy(const Signature& before);

  // The last capture: the database, then its log.
  HeldBytes database_;
  HeldBytes log_;
  // The block that later captures are read into for comparison.
  std::unique_ptr<char[]> block_;

  std::optional<Signature> cached_signature_;
  std::optional<json::Value> cached_;
};

}  // namespace zivora::pos
