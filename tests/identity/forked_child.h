#pragma once
// A child process made with fork() that runs a function and talks to the
// test through two pipes: the child reports lines, the test sends bytes.
// Every read ends when the other side closes, so a child that dies never
// leaves the test waiting.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

namespace zivora::testing {

class ChildChannel {
 public:
  ChildChannel(int report_fd, int command_fd) : report_fd_(report_fd), command_fd_(command_fd) {}
  void report(const std::string& line) const {
    std::string text = line + "\n";
    (void)!::write(report_fd_, text.data(), text.size());
  }
  // Waits for one byte from the test; 0 when the test went away.
  char wait_command() const {
    char c = 0;
    return ::read(command_fd_, &c, 1) == 1 ? c : 0;
  }

 private:
  int report_fd_;
  int command_fd_;
};

class ForkedChild {
 public:
  // body's result becomes the child's exit status; an exception is status 99.
  explicit ForkedChild(const std::function<int(const ChildChannel&)>& body) {
    int report[2];
    int command[2];
    if (::pipe(report) != 0 || ::pipe(command) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(command[1]);
      int status = 99;
      try {
        status = body(ChildChannel(report[1], command[0]));
      } catch (...) {
      }
      ::_exit(status);
    }
    ::close(report[1]);
    ::close(command[0]);
    report_fd_ = report[0];
    command_fd_ = command[1];
  }
  ~ForkedChild() {
    if (pid_ > 0) {
      kill();
      wait();
    }
    if (report_fd_ >= 0) ::close(report_fd_);
    if (command_fd_ >= 0) ::close(command_fd_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // The child's next line, or "" once it has closed its end.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(report_fd_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void send(char c) { (void)!::write(command_fd_, &c, 1); }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // The child's exit status, or -1 when it was ended by a signal.
  int wait() {
    if (pid_ <= 0) return exit_status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  int command_fd_ = -1;
  int exit_status_ = -1;
};

}  // namespace zivora::testing
