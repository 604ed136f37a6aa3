#pragma once
// ZIP archives held in memory: written entry by entry with deflate, and read
// back entry by entry. Nothing touches the disk.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::zip {

namespace detail {
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
}  // namespace detail

// Failures of the library are OsError "ZIP: ...".
class ArchiveWriter {
 public:
  ArchiveWriter();
  // One deflate entry, in the order of the calls. A non-zero `mode` is the
  // entry's Unix mode; permission bits alone mark a regular file.
  void add(const std::string& name, std::string content, unsigned mode = 0);
  // The archive's comment, the last bytes of the archive.
  void set_comment(const std::string& comment);
  // Writes the central directory and returns the archive's bytes.
  std::string finish();

 private:
  std::unique_ptr<zip_source_t, detail::SourceFreer> source_;
  std::unique_ptr<zip_t, detail::ArchiveCloser> archive_;
  std::vector<std::unique_ptr<std::string>> contents_;
};

// Opens with a consistency check; OsError "ZIP: ..." for bytes that are not
// an archive. `bytes` must outlive the reader.
class ArchiveReader {
 public:
  explicit ArchiveReader(const std::string& bytes);
  // Opens the archive file itself, reading its bytes as they are needed;
  // the same failures.
  static ArchiveReader open_file(const std::filesystem::path& file);

  struct Entry {
    std::string name;
    std::uint64_t size = 0;  // declared uncompressed size
    // The Unix mode (type and permission bits); 0 for an entry made
    // elsewhere.
    std::uint32_t unix_mode = 0;
  };
  Entry entry(std::int64_t index) const;

  std::int64_t entries() const;
  std::vector<std::string> names() const;
  bool contains(const std::string& name) const;
  // Sum of the declared uncompressed sizes, counted until it passes `limit`.
  std::uint64_t declared_size(std::uint64_t limit) const;
  // The entry's bytes; InvalidValue "ZIP: falta la entrada <name>" or
  // "ZIP: entrada dañada <name>".
  std::string read(const std::string& name) const;
  // The same, handed to `sink` block by block; the end of the entry is
  // checked as read() checks it before the call returns.
  void read_blocks(const std::string& name,
                   const std::function<void(std::string_view)>& sink) const;

 private:
  ArchiveReader() = default;
  std::unique_ptr<zip_t, detail::ArchiveCloser> archive_;
};

}  // namespace zivora::zip
