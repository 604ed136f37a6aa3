#include "platform/launch_page.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "platform/errors.h"
#include "platform/temporary_files.h"

namespace zivora::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A page is read within seconds of its browser's start; one older than this
// belongs to a starter that ended before it could remove it.
constexpr std::chrono::minutes kLeftoverPage{5};
constexpr std::string_view kPagePrefix = "launch-";
constexpr std::string_view kPageSuffix = ".html";

[[noreturn]] void launch_failure(const std::string& what, int error) {
  throw OsError(what + ": " + std::generic_category().message(error));
}

bool page_name(std::string_view name) {
  return name.starts_with(kPagePrefix) && name.ends_with(kPageSuffix);
}

std::string page_name_of_its_own() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw OsError("no random bytes for a launch page");
  std::string name(kPagePrefix);
  for (const unsigned char byte : bytes) {
    constexpr char kHex[] = "0123456789abcdef";
    name += kHex[byte >> 4];
    name += kHex[byte & 0xF];
  }
  return name + std::string(kPageSuffix);
}

// The address as a JavaScript string between double quotes that cannot end
// the string or the script early.
std::string script_string(const std::string& address) {
  std::string text = "\"";
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || byte < 0x20 || byte == 0x7f) {
      std::array<char, 7> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", byte);
      text += escaped.data();
    } else {
      text += c;
    }
  }
  return text + "\"";
}

std::string file_url(const fs::path& path) {
  std::string url = "file://";
  for (const char c : path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += c;
    } else {
      std::array<char, 4> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "%%%02X", byte);
      url += escaped.data();
    }
  }
  return url;
}

// The folder as ours alone: made 0700, or an existing one (no link) that
// nobody else may write to or read.
void private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    launch_failure("cannot make " + folder.string(), errno);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    launch_failure("cannot look at " + folder.string(), errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    throw OsError(folder.string() + " is not a folder of this account");
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    launch_failure("cannot make " + folder.string() + " private", errno);
}

}  // namespace

LaunchPage::LaunchPage(const fs::path& folder, const std::string& address)
    : path_(folder / page_name_of_its_own()), url_(file_url(fs::absolute(path_))) {
  private_folder(folder);
  sweep_temporaries(folder, std::chrono::duration_cast<std::chrono::seconds>(kLeftoverPage),
                    page_name);
  const std::string page =
      "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<title>Zivora</title>\n"
      "<script>location.replace(" +
      script_string(address) + ")</script>\n";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) launch_failure("cannot write " + path_.string(), errno);
  std::string_view left = page;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(path_.c_str());
      launch_failure("cannot write " + path_.string(), error);
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Before any browser can have read it. Without a watch the page is only
  // waited for to its limit.
  watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ >= 0 &&
      ::inotify_add_watch(watch_fd_, path_.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE) < 0) {
    ::close(watch_fd_);
    watch_fd_ = -1;
  }
}

LaunchPage::~LaunchPage() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
  ::unlink(path_.c_str());
}

bool LaunchPage::wait_until_read(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!read_) {
    const auto left = std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0, INT_MAX);
    if (watch_fd_ < 0) {
      if (left == 0) return false;
      ::poll(nullptr, 0, static_cast<int>(left));
      continue;
    }
    pollfd entry{watch_fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) launch_failure("cannot wait for the launch page", errno);
    if (ready <= 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    alignas(inotify_event) std::array<char, 4096> events{};
    const ssize_t got = ::read(watch_fd_, events.data(), events.size());
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      // A look at the page that read nothing (a check that it exists) is
      // no reading of it.
      if (event->mask & IN_ACCESS) accessed_ = true;
      if ((event->mask & IN_CLOSE_NOWRITE) && accessed_) read_ = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return true;
}

}  // namespace zivora::platform
