#include "platform/question_box.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/process.h"

namespace zivora::platform {
namespace {

std::optional<bool> ask_on_display(const std::string& title, const std::string& question) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  try {
    return run({"zenity", "--question", "--title", title, "--default-cancel", "--no-markup",
                "--text", question},
               std::chrono::hours(24 * 365))
               .exit_code == 0;
  } catch (const std::exception&) {
    return std::nullopt;  // no zenity: the terminal may still answer
  }
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// One line typed on the terminal; a terminal in canonical mode hands over
// at most one line per read, so a later question gets the next line.
std::string read_line(int fd) {
  std::string line;
  char buffer[256];
  while (line.find('\n') == std::string::npos) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

bool ask_on_terminal(const std::string& question) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool yes = false;
  if (write_all(fd, question + " [s/N] ")) {
    std::string answer = read_line(fd);
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
    while (!answer.empty() && answer.front() == ' ') answer.erase(0, 1);
    yes = answer == "s" || answer == "S";
  }
  ::close(fd);
  return yes;
}

}  // namespace

bool ask_yes_no(const std::string& title, const std::string& question) {
  if (const auto answered = ask_on_display(title, question)) return *answered;
  return ask_on_terminal(question);
}

}  // namespace zivora::platform
