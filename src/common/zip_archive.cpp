/*
 * Builds ZIP archives in memory and reads them from memory or from a file, through libzip. The
 * writer queues entries whose bytes libzip reads only when finish closes the archive into a buffer
 * source, from which finish then copies the result. The reader finds entries by their raw stored
 * names and compares the size an entry declares with what it really decompresses to. Library
 * failures surface as OsError, while a missing or damaged entry met during reading is an
 * InvalidValue.
 */
#include "common/zip_archive.h"

#include <sys/stat.h>

#include "platform/errors.h"

namespace zivora::zip {

namespace {

// The message is copied first because zip_error_fini may release the string that
// zip_error_strerror returned.
[[noreturn]] void zip_failure(zip_error_t* error) {
  const std::string message = zip_error_strerror(error);
  zip_error_fini(error);
  throw OsError("ZIP: " + message);
}

[[noreturn]] void zip_failure(zip_t* archive) {
  throw OsError(std::string("ZIP: ") + zip_strerror(archive));
}

}  // namespace

// A successful zip_open_from_source takes over one reference to the source, so the extra one from
// zip_source_keep is what source_ still owns after the close. When opening fails nothing was taken
// over, and that extra reference is dropped by hand.
ArchiveWriter::ArchiveWriter() {
  zip_error_t error;
  zip_error_init(&error);
  source_.reset(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!source_) zip_failure(&error);
  // The archive's close must leave the buffer source alive for reading.
  zip_source_keep(source_.get());
  archive_.reset(zip_open_from_source(source_.get(), ZIP_TRUNCATE, &error));
  if (!archive_) {
    zip_source_free(source_.get());
    zip_failure(&error);
  }
}

// libzip keeps a pointer to the bytes instead of copying them, so they must stay put until the
// close. Holding each string through a unique_ptr keeps its address fixed when contents_ grows,
// which matters for short strings stored inside the string object. A name already in the archive
// makes zip_file_add fail.
void ArchiveWriter::add(const std::string& name, std::string content, unsigned mode) {
  contents_.push_back(std::make_unique<std::string>(std::move(content)));
  const std::string& bytes = *contents_.back();
  zip_source_t* data = zip_source_buffer(archive_.get(), bytes.data(), bytes.size(), 0);
  if (!data) zip_failure(archive_.get());
  const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), data, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    // zip_file_add owns the source only once it succeeds, so a failed call leaves it to be freed
    // here.
    zip_source_free(data);
    zip_failure(archive_.get());
  }
  if (zip_set_file_compression(archive_.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                               0) != 0) {
    zip_failure(archive_.get());
  }
  // Unix modes live in the upper 16 bits of the external attributes. A mode without file type bits
  // is marked as a regular file: 0644 becomes 0100644, stored as 0x81A40000. A mode that has a
  // type is kept whole, and 0 leaves the library's default attributes.
  if (mode != 0 &&
      zip_file_set_external_attributes(
          archive_.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
          static_cast<zip_uint32_t>((mode & S_IFMT) != 0 ? mode : S_IFREG | (mode & 07777))
              << 16) != 0) {
    zip_failure(archive_.get());
  }
}

void ArchiveWriter::set_comment(const std::string& comment) {
  if (zip_set_archive_comment(archive_.get(), comment.data(),
                              static_cast<zip_uint16_t>(comment.size())) != 0) {
    zip_failure(archive_.get());
  }
}

// Can run only once per writer, since archive_ is empty afterwards and nothing more can be added.
std::string ArchiveWriter::finish() {
  if (zip_close(archive_.get()) != 0) zip_failure(archive_.get());
  // A successful zip_close has already freed the archive, so the pointer is released without
  // running its deleter. The queued contents can go only now, because the close was still reading
  // them.
  archive_.release();
  contents_.clear();
  zip_source_t* source = source_.get();
  if (zip_source_open(source) != 0) zip_failure(zip_source_error(source));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const zip_int64_t got = zip_source_read(source, buffer, sizeof buffer);
    if (got < 0) {
      zip_source_close(source);
      zip_failure(zip_source_error(source));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  zip_source_close(source);
  return bytes;
}

// The buffer is not copied, so bytes must outlive the reader. ZIP_CHECKCONS makes opening fail
// when the archive's headers are inconsistent with each other.
ArchiveReader::ArchiveReader(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) zip_failure(&error);
  archive_.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive_) {
    zip_source_free(source);
    zip_failure(&error);
  }
}

ArchiveReader::Entry ArchiveReader::entry(std::int64_t index) const {
  zip_stat_t stat;
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) !=
      0) {
    zip_failure(archive_.get());
  }
  Entry entry;
  entry.name = stat.name;
  entry.size = stat.size;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_.get(), static_cast<zip_uint64_t>(index), 0, &system,
                                       &attributes) != 0) {
    zip_failure(archive_.get());
  }
  // The upper half holds a Unix mode only when the entry was made on a Unix system; otherwise
  // unix_mode keeps its initial value.
  if (system == ZIP_OPSYS_UNIX) entry.unix_mode = attributes >> 16;
  return entry;
}

ArchiveReader ArchiveReader::open_file(const std::filesystem::path& file) {
  int code = 0;
  ArchiveReader reader;
  reader.archive_.reset(zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!reader.archive_) {
    // zip_open reports a bare code, which is wrapped in an error object to obtain its message.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    zip_failure(&error);
  }
  return reader;
}

std::int64_t ArchiveReader::entries() const { return zip_get_num_entries(archive_.get(), 0); }

// Raw names come back byte for byte, so they can be passed to contains, read and read_blocks,
// which search in the same form.
std::vector<std::string> ArchiveReader::names() const {
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < entries(); ++i) {
    const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) zip_failure(archive_.get());
    names.emplace_back(name);
  }
  return names;
}

bool ArchiveReader::contains(const std::string& name) const {
  return zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

std::uint64_t ArchiveReader::declared_size(std::uint64_t limit) const {
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < entries(); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
      zip_failure(archive_.get());
    }
    total += stat.size;
    // Stops at the first entry that passes the limit, so a result above it is not the full sum:
    // sizes 40, 70 and 10 with limit 100 return 110.
    if (total > limit) return total;
  }
  return total;
}

std::string ArchiveReader::read(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) throw InvalidValue("ZIP: falta la entrada " + name);
  zip_stat_t stat;
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    zip_failure(archive_.get());
  }
  zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
  if (!file) zip_failure(archive_.get());
  std::string bytes(stat.size, '\0');
  const zip_int64_t got = zip_fread(file, bytes.data(), bytes.size());
  char extra;
  // One more byte is requested after the declared size. It must report the end: a byte means the
  // entry is longer than declared, and reaching the end is also what triggers the library's CRC
  // check.
  const zip_int64_t more = got < 0 ? -1 : zip_fread(file, &extra, 1);
  zip_fclose(file);
  if (got < 0 || more != 0 || static_cast<std::uint64_t>(got) != stat.size) {
    throw InvalidValue("ZIP: entrada dañada " + name);
  }
  return bytes;
}

// Holds at most 1 MiB of the entry at a time. The view given to sink is valid only during that
// call, as the block is reused. Damage may be found only at the end, after sink has received
// earlier blocks, so the data is confirmed only when this returns.
void ArchiveReader::read_blocks(const std::string& name,
                                const std::function<void(std::string_view)>& sink) const {
  const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) throw InvalidValue("ZIP: falta la entrada " + name);
  zip_stat_t stat;
  if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    zip_failure(archive_.get());
  }
  // Owned by a unique_ptr so that the entry is closed even when sink throws.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
      zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
  if (!file) zip_failure(archive_.get());
  std::string block(1 << 20, '\0');
  std::uint64_t total = 0;
  for (;;) {
    // The library checks the CRC when the entry's end is read.
    const zip_int64_t got = zip_fread(file.get(), block.data(), block.size());
    if (got < 0) throw InvalidValue("ZIP: entrada dañada " + name);
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Checked before sink is called, so sink never receives more bytes than the entry declares.
    if (total > stat.size) throw InvalidValue("ZIP: entrada dañada " + name);
    sink(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  if (total != stat.size) throw InvalidValue("ZIP: entrada dañada " + name);
}

}  // namespace zivora::zip
