#pragma once
// A browser's first address that carries a credential (a launch token, a
// window's key) goes on the browser's command line, which every account of
// the computer can read. A launch page stands in for it there: a file only
// our account can read, which sends the browser straight on to the address.
#include <chrono>
#include <filesystem>
#include <string>

namespace zivora::platform {

class LaunchPage {
 public:
  // Writes the page for `address` as a 0600 file of its own in `folder`,
  // which is made (0700) when missing, and removes the pages of earlier
  // launches there that outlived their starter by more than a few minutes.
  // OsError when the page cannot be written.
  LaunchPage(const std::filesystem::path& folder, const std::string& address);
  // Removes the page, read or not.
  ~LaunchPage();
  LaunchPage(const LaunchPage&) = delete;
  LaunchPage& operator=(const LaunchPage&) = delete;

  // The page's file address, for the browser's command line.
  const std::string& url() const { return url_; }

  // Waits until a program has read the page to its end and closed it, at
  // most `limit`; whether it has. A browser reads it once, at its start.
  bool wait_until_read(std::chrono::milliseconds limit);

 private:
  std::filesystem::path path_;
  std::string url_;
  int watch_fd_ = -1;  // inotify, on the page alone
  bool accessed_ = false;
  bool read_ = false;
};

}  // namespace zivora::platform
