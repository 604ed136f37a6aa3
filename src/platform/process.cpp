#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/errors.h"
#include "platform/line_tail.h"
#include "platform/mutex.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zivora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// SIGKILL cannot be refused, but a process stuck inside the kernel (a hung
// camera driver, a dead network mount) dies only when that call returns.
constexpr milliseconds kReapAfterKill{5000};
// Without a pidfd the end of a child can only be noticed by asking again.
constexpr milliseconds kExitPollStep{10};

[[noreturn]] void throw_os_error(const std::string& what, int error) {
  throw OsError(what + ": " + std::generic_category().message(error));
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Our own 0 to 3 may be closed, so a new descriptor can land there; the
// child's dup2 onto its standard streams and its private input would then
// overwrite it.
UniqueFd above_standard(UniqueFd fd) {
  if (fd.get() > kPrivateInputFd) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kPrivateInputFd + 1);
  if (moved < 0) throw_os_error("cannot duplicate a descriptor", errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error("cannot create a pipe", errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  pipe.read_end = above_standard(std::move(pipe.read_end));
  pipe.write_end = above_standard(std::move(pipe.write_end));
  return pipe;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw_os_error("cannot make a pipe non-blocking", errno);
  }
}

int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// False when the deadline came first.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw_os_error("cannot poll", errno);
  }
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int send_signal(int pidfd, int pid, int signal_number) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
  }
#endif
  return ::kill(pid, signal_number);
}

// Nobody may wait for it, and it must not stay a zombie: a daemon thread,
// which never keeps us from exiting, collects it whenever it ends.
void reap_in_background(int pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Absolute, because the child changes to its own folder before exec.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::filesystem::absolute(name).string();
  const char* search_path = std::getenv("PATH");
  std::string_view folders =
      search_path != nullptr && *search_path != '\0' ? search_path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  while (true) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        return std::filesystem::absolute(candidate).string();
      }
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  throw_os_error("cannot start " + name, error);
}

std::vector<std::string> merged_environment(const EnvOverrides& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const auto& override) { return override.first == name; });
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw std::invalid_argument("bad environment variable name: " + name);
    }
    result.push_back(name + "=" + value);
  }
  return result;
}

// One standard stream as prepared in the parent: the descriptor the child
// takes (none when it inherits ours) and our end of a pipe.
struct PreparedStream {
  UniqueFd child_end;
  UniqueFd our_end;
};

PreparedStream prepare_stream(const Redirect& redirect, int target) {
  const bool input = target == STDIN_FILENO;
  PreparedStream stream;
  switch (redirect.kind) {
    case Redirect::Kind::Inherit:
      return stream;
    case Redirect::Kind::Null: {
      int fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) throw_os_error("cannot open /dev/null", errno);
      stream.child_end = UniqueFd(fd);
      break;
    }
    case Redirect::Kind::Pipe: {
      Pipe pipe = make_pipe();
      stream.child_end = std::move(input ? pipe.read_end : pipe.write_end);
      stream.our_end = std::move(input ? pipe.write_end : pipe.read_end);
      set_nonblocking(stream.our_end.get());
      return stream;
    }
    case Redirect::Kind::AppendFile: {
      if (input) throw std::invalid_argument("stdin cannot be a file to append to");
      // Owner-only: ffmpeg logs echo camera addresses with their passwords.
      int fd = ::open(redirect.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) throw_os_error("cannot open " + redirect.file.string(), errno);
      stream.child_end = UniqueFd(fd);
      break;
    }
    case Redirect::Kind::Descriptor: {
      const int fd = ::fcntl(redirect.fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw_os_error("cannot copy a descriptor for a child", errno);
      stream.child_end = UniqueFd(fd);
      break;
    }
  }
  stream.child_end = above_standard(std::move(stream.child_end));
  return stream;
}

// The read end of a pipe that already holds all of `text` and whose write
// end is closed, so the child reads it to its end without us.
UniqueFd private_input_pipe(const std::string& text) {
  if (text.size() > kPrivateInputLimit)
    throw std::invalid_argument("a private input of more than 4096 bytes");
  Pipe pipe = make_pipe();
  std::string_view left = text;
  // An empty pipe takes PIPE_BUF bytes at least without blocking.
  while (!left.empty()) {
    const ssize_t n = ::write(pipe.write_end.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error("cannot write a private input", errno);
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::move(pipe.read_end);
}

enum ChildStep : int {
  kStepSession,
  kStepGroup,
  kStepParentDeath,
  kStepStreams,
  kStepFolder,
  kStepExec
};

// What the child reports on the close-on-exec pipe when a step before or at
// exec fails; the pipe closing without a report means exec succeeded.
struct ChildFailure {
  int step;
  int error;
};

// Everything the child needs, prepared before fork: between fork and exec
// the child of a threaded parent may only make async-signal-safe calls, so
// it must not allocate.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  std::array<int, 3> streams;  // -1: keep ours
  int private_input;           // -1: none
  int report_fd;
  bool new_session;
  bool double_fork;
  bool new_group;
  bool end_with_parent;
  pid_t parent;
  int fd_limit;
  // Not 0: this child is no program but the guard of that process group.
  pid_t guarded_group;
};

[[noreturn]] void child_failed(int report_fd, int step) {
  ChildFailure failure{step, errno};
  [[maybe_unused]] auto written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

void close_inherited_fds(const ChildSetup& setup) {
  const int first = setup.private_input >= 0 ? kPrivateInputFd + 1 : kPrivateInputFd;
  // Marking rather than closing keeps the report pipe open until exec.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  for (int fd = first; fd < setup.fd_limit; ++fd) {
    if (fd != setup.report_fd) ::close(fd);
  }
}

// The guard of end_group_with_us: it holds no descriptor of ours (a lock
// among them would outlive us), waits with every signal blocked for the
// death signal of its parent and then kills the group; it ends by itself
// once the group is gone.
[[noreturn]] void guard_group(const ChildSetup& setup) {
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0)
    for (int fd = 0; fd < setup.fd_limit; ++fd) ::close(fd);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGHUP);
  sigaddset(&ending, SIGTERM);
  const struct timespec pause = {1, 0};
  // The parent may have ended before the request was in place.
  while (::getppid() == setup.parent) {
    const int signal_number = ::sigtimedwait(&ending, nullptr, &pause);
    if (signal_number == SIGHUP || signal_number == SIGTERM) break;
    if (::kill(-setup.guarded_group, 0) != 0 && errno == ESRCH) ::_exit(0);
  }
  ::kill(-setup.guarded_group, SIGKILL);
  ::_exit(0);
}

[[noreturn]] void start_child(const ChildSetup& setup) {
  if (setup.guarded_group != 0) guard_group(setup);
  // Handlers vanish at exec, but ignored signals stay ignored (our SIGPIPE).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  if (setup.new_session) {
    if (::setsid() < 0) child_failed(setup.report_fd, kStepSession);
    if (setup.double_fork) {
      // The middle process ends at once: the program is nobody's child and
      // can never regain a terminal.
      const pid_t inner = ::fork();
      if (inner < 0) child_failed(setup.report_fd, kStepSession);
      if (inner > 0) ::_exit(0);
    }
  } else if (setup.new_group) {
    if (::setpgid(0, 0) < 0) child_failed(setup.report_fd, kStepGroup);
  }
  if (setup.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) child_failed(setup.report_fd, kStepParentDeath);
    // The parent may have ended before the request was in place.
    if (::getppid() != setup.parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    int source = setup.streams[target];
    if (source >= 0 && ::dup2(source, target) < 0) child_failed(setup.report_fd, kStepStreams);
  }
  if (setup.private_input >= 0 && ::dup2(setup.private_input, kPrivateInputFd) < 0)
    child_failed(setup.report_fd, kStepStreams);
  if (setup.cwd != nullptr && ::chdir(setup.cwd) < 0) {
    child_failed(setup.report_fd, kStepFolder);
  }
  close_inherited_fds(setup);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.program, setup.argv, setup.envp);
  child_failed(setup.report_fd, kStepExec);
}

// Forks with every signal blocked, so that no handler of ours can run in the
// child before it has put the defaults back. The pid, or -1 with `error`.
pid_t fork_child(const ChildSetup& setup, int& error) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) start_child(setup);
  error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

// The death signal of a child follows the thread that forked it, not the
// process: children that must die with the process are forked here, on a
// thread that never ends before the process does, whichever of our threads
// asked and however long it lasts. One fork at a time.
class LastingForker {
 public:
  static LastingForker& instance() {
    // Never destroyed: the thread waits on it until the process ends.
    static LastingForker* const forker = new LastingForker();
    return *forker;
  }

  pid_t fork(const ChildSetup& setup, int& error) EXCLUDES(callers_, mutex_) {
    LockGuard one_at_a_time(callers_);
    Request request{&setup};
    UniqueLock lock(mutex_);
    pending_ = &request;
    changed_.notify_all();
    // mutex_ guards the request's fields too; it lives on this stack, out
    // of the annotations' reach.
    changed_.wait(lock, [&] { return request.done; });
    error = request.error;
    return request.pid;
  }

 private:
  struct Request {
    const ChildSetup* setup;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  LastingForker() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() EXCLUDES(mutex_) {
    UniqueLock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&]() REQUIRES(mutex_) { return pending_ != nullptr; });
      Request& request = *std::exchange(pending_, nullptr);
      request.pid = fork_child(*request.setup, request.error);
      request.done = true;
      changed_.notify_all();
    }
  }

  Mutex callers_;  // taken before mutex_
  Mutex mutex_;
  ConditionVariable changed_;
  Request* pending_ GUARDED_BY(mutex_) = nullptr;
};

std::string failure_text(const std::string& name, const ChildFailure& failure,
                         const SpawnOptions& options) {
  std::string text = "cannot start " + name;
  switch (failure.step) {
    case kStepSession:
      return text + ": cannot start a new session";
    case kStepGroup:
      return text + ": cannot start a new process group";
    case kStepParentDeath:
      return text + ": cannot tie it to its parent";
    case kStepStreams:
      return text + ": cannot set up the standard streams";
    case kStepFolder:
      return text + ": cannot change to " + options.cwd.value_or("").string();
    default:
      return text;
  }
}

int fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// The last whole lines of a stream, at most `limit` bytes of them.
class StreamTail {
 public:
  explicit StreamTail(std::size_t limit) : limit_(limit) {}

  void append(std::string_view data) {
    text_.append(data);
    if (text_.size() > 2 * (limit_ + 1)) drop_front();
  }

  bool cut() const { return cut_ || text_.size() > limit_; }

  std::string take() {
    drop_front();
    return std::string(line_tail(text_, limit_, !cut_));
  }

 private:
  // Keeps one byte more than the limit: whether a line begins right after it.
  void drop_front() {
    if (text_.size() <= limit_ + 1) return;
    text_.erase(0, text_.size() - limit_ - 1);
    cut_ = true;
  }

  std::size_t limit_;
  std::string text_;
  bool cut_ = false;
};

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) throw_os_error("cannot ignore SIGPIPE", errno);
  });
}

Process Process::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no program to start");
  const std::string& name = argv.front();
  const std::string program = find_program(name);
  if (options.in.kind == Redirect::Kind::Pipe) ignore_sigpipe();

  std::array<PreparedStream, 3> streams{prepare_stream(options.in, STDIN_FILENO),
                                        prepare_stream(options.out, STDOUT_FILENO),
                                        prepare_stream(options.err, STDERR_FILENO)};
  const UniqueFd private_input =
      options.private_input.empty() ? UniqueFd() : private_input_pipe(options.private_input);
  Pipe report = make_pipe();

  std::vector<char*> child_argv;
  for (const auto& argument : argv) child_argv.push_back(const_cast<char*>(argument.c_str()));
  child_argv.push_back(nullptr);
  std::vector<std::string> environment;
  std::vector<char*> child_env;
  char** envp = environ;
  if (!options.env_overrides.empty()) {
    environment = merged_environment(options.env_overrides);
    for (auto& entry : environment) child_env.push_back(entry.data());
    child_env.push_back(nullptr);
    envp = child_env.data();
  }
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  ChildSetup setup{};
  setup.program = program.c_str();
  setup.argv = child_argv.data();
  setup.envp = envp;
  setup.cwd = options.cwd ? cwd.c_str() : nullptr;
  for (int target = 0; target < 3; ++target)
    setup.streams[target] = streams[target].child_end.get();
  setup.private_input = private_input.get();
  setup.report_fd = report.write_end.get();
  setup.new_session = options.detached || options.double_fork;
  setup.double_fork = options.double_fork;
  setup.new_group = options.new_process_group;
  setup.end_with_parent = !setup.new_session;
  setup.parent = ::getpid();
  setup.fd_limit = fd_limit();

  int fork_error = 0;
  const pid_t pid = setup.end_with_parent ? LastingForker::instance().fork(setup, fork_error)
                                          : fork_child(setup, fork_error);
  if (pid < 0) throw_os_error("cannot start " + name, fork_error);

  report.write_end.reset();
  for (auto& stream : streams) stream.child_end.reset();

  ChildFailure failure{};
  std::size_t received = 0;
  while (received < sizeof failure) {
    ssize_t n = ::read(report.read_end.get(), reinterpret_cast<char*>(&failure) + received,
                       sizeof failure - received);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (received == sizeof failure) {
    // The child exits right after its report, so this wait is short.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw_os_error(failure_text(name, failure, options), failure.error);
  }

  Process child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  if (options.end_group_with_us && options.new_process_group && setup.end_with_parent) {
    ChildSetup guard{};
    guard.private_input = -1;
    guard.guarded_group = pid;
    guard.parent = setup.parent;
    guard.fd_limit = setup.fd_limit;
    int guard_error = 0;
    child.guard_pid_ = LastingForker::instance().fork(guard, guard_error);
    if (child.guard_pid_ < 0) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      throw_os_error("cannot guard " + name, guard_error);
    }
  }
  child.stdin_fd_ = streams[STDIN_FILENO].our_end.release();
  child.stdout_fd_ = streams[STDOUT_FILENO].our_end.release();
  child.stderr_fd_ = streams[STDERR_FILENO].our_end.release();
  child.own_group_ = options.new_process_group || options.detached;
  child.detached_ = options.detached || options.double_fork;
  return child;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      own_group_(other.own_group_),
      detached_(other.detached_),
      status_(other.status_),
      reaped_(other.reaped_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    guard_pid_ = std::exchange(other.guard_pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    own_group_ = other.own_group_;
    detached_ = other.detached_;
    status_ = other.status_;
    reaped_ = other.reaped_;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() noexcept {
  if (pid_ < 0) return;
  close_streams();
  try {
    bool ended = poll_exit();
    if (!ended && !detached_) {
      signal(SIGKILL, true);
      ended = wait_for(kReapAfterKill).has_value();
    }
    if (ended) {
      reap();
    } else {
      reap_in_background(pid_);
    }
    end_guard();
  } catch (const std::exception&) {
    // Only ECHILD (someone else collected the child: nothing is left to
    // reap) or a failure to start the reaper thread can get here, and a
    // destructor has nobody to tell.
  }
  close_fd(pidfd_);
  pid_ = -1;
}

void Process::close_streams() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

bool Process::poll_exit() {
  if (pid_ < 0) throw std::logic_error("no child process");
  if (status_) return true;
  const bool keep_zombie = own_group_ && !detached_;
  siginfo_t info{};
  const int options = WEXITED | WNOHANG | (keep_zombie ? WNOWAIT : 0);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, options) != 0) {
    if (errno != EINTR) throw_os_error("cannot wait for process " + std::to_string(pid_), errno);
  }
  if (info.si_pid == 0) return false;
  status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  reaped_ = !keep_zombie;
  return true;
}

void Process::reap() {
  if (reaped_ || !status_) return;
  // The unreaped leader still holds the group's number, so this cannot reach
  // a stranger's group.
  if (own_group_ && !detached_) ::kill(-pid_, SIGKILL);
  // Before the number is free: the guard must never see a stranger's group.
  end_guard();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Process::end_guard() noexcept {
  if (guard_pid_ < 0) return;
  ::kill(guard_pid_, SIGKILL);
  while (::waitpid(guard_pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  guard_pid_ = -1;
}

void Process::signal(int signal_number, bool to_group) {
  // A reaped child's number may already belong to another process.
  if (pid_ < 0 || reaped_) return;
  const bool group = to_group && own_group_;
  if (::kill(group ? -pid_ : pid_, signal_number) != 0 && errno != ESRCH) {
    throw_os_error("cannot signal process " + std::to_string(pid_), errno);
  }
}

void Process::terminate() { signal(SIGTERM, false); }
void Process::kill() { signal(SIGKILL, false); }
void Process::kill_group() { signal(SIGKILL, true); }

std::optional<int> Process::wait_for(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!poll_exit()) {
    if (Clock::now() >= deadline) return std::nullopt;
    if (pidfd_ >= 0) {
      wait_fd(pidfd_, POLLIN, deadline);
    } else {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(deadline - Clock::now(), kExitPollStep));
    }
  }
  return status_;
}

std::optional<int> Process::stop(milliseconds grace) {
  if (grace > milliseconds::zero() && !poll_exit()) {
    signal(SIGTERM, true);
    wait_for(grace);
  }
  if (!poll_exit()) {
    signal(SIGKILL, true);
    wait_for(kReapAfterKill);
  }
  return status_;
}

bool Process::write_stdin(std::string_view data, milliseconds timeout) {
  if (stdin_fd_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      if (!wait_fd(stdin_fd_, POLLOUT, deadline)) return false;
    } else if (errno != EINTR) {
      return false;  // EPIPE: the child closed its stdin or ended
    }
  }
  return true;
}

void Process::close_stdin() { close_fd(stdin_fd_); }

std::optional<std::size_t> Process::read_stdout(std::span<char> buffer, milliseconds timeout) {
  return read_stream(stdout_fd_, buffer, timeout);
}

std::optional<std::size_t> Process::read_stderr(std::span<char> buffer, milliseconds timeout) {
  return read_stream(stderr_fd_, buffer, timeout);
}

std::optional<std::size_t> Process::read_stream(int fd, std::span<char> buffer,
                                                milliseconds timeout) {
  if (fd < 0) throw std::logic_error("the stream is not a pipe");
  const auto deadline = Clock::now() + timeout;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN) {
      if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
    } else if (errno != EINTR) {
      throw_os_error("cannot read from process " + std::to_string(pid_), errno);
    }
  }
}

RunResult run(const std::vector<std::string>& argv, milliseconds timeout,
              const RunOptions& options) {
  const auto deadline = Clock::now() + timeout;
  SpawnOptions spawn_options;
  spawn_options.in = options.stdin_text.empty() ? Redirect::null() : Redirect::pipe();
  spawn_options.out = Redirect::pipe();
  spawn_options.err = Redirect::pipe();
  spawn_options.cwd = options.cwd;
  spawn_options.env_overrides = options.env_overrides;
  spawn_options.private_input = options.private_input;
  spawn_options.new_process_group = true;
  Process child = Process::spawn(argv, spawn_options);

  RunResult result;
  StreamTail stderr_tail(options.stderr_tail_bytes);
  std::string_view input = options.stdin_text;
  std::array<char, 65536> buffer;
  bool group_ended = false;

  auto drain = [&](int& fd, auto&& consume) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      close_fd(fd);
    } else if (errno != EAGAIN && errno != EINTR) {
      throw_os_error("cannot read from process " + std::to_string(child.pid_), errno);
    }
  };
  auto keep_stdout = [&](std::string_view data) {
    std::size_t room = options.max_stdout_bytes - result.stdout_text.size();
    if (data.size() > room) result.stdout_truncated = true;
    result.stdout_text.append(data.substr(0, room));
  };
  auto keep_stderr = [&](std::string_view data) { stderr_tail.append(data); };

  while (true) {
    const bool ended = child.poll_exit();
    if (ended) {
      child.close_stdin();
      if (child.stdout_fd_ < 0 && child.stderr_fd_ < 0) break;
      if (!group_ended) {
        // Whatever the child left running may hold our pipes open forever.
        child.kill_group();
        group_ended = true;
      }
    }
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      if (!ended) {
        child.kill_group();
        child.wait_for(kReapAfterKill);
      }
      break;
    }

    std::array<pollfd, 4> entries{};
    std::size_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd < 0) return -1;
      entries[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    const int in_slot = watch(child.stdin_fd_, POLLOUT);
    const int out_slot = watch(child.stdout_fd_, POLLIN);
    const int err_slot = watch(child.stderr_fd_, POLLIN);
    if (!ended) watch(child.pidfd_, POLLIN);
    int wait_ms = poll_timeout(deadline);
    if (!ended && child.pidfd_ < 0) wait_ms = std::min<int>(wait_ms, kExitPollStep.count());
    int ready = ::poll(entries.data(), count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_os_error("cannot poll", errno);
    }
    auto fired = [&](int slot) { return slot >= 0 && entries[slot].revents != 0; };

    if (fired(in_slot)) {
      ssize_t n =
          ::write(child.stdin_fd_, input.data(), std::min<std::size_t>(input.size(), 65536));
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // EPIPE: the child stopped reading before the end, its own business.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) child.close_stdin();
    }
    if (fired(out_slot)) drain(child.stdout_fd_, keep_stdout);
    if (fired(err_slot)) drain(child.stderr_fd_, keep_stderr);
  }

  result.exit_code = child.wait_for(milliseconds::zero()).value_or(-SIGKILL);
  result.stderr_cut = stderr_tail.cut();
  result.stderr_tail = stderr_tail.take();
  return result;
}

bool process_alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd stat_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (stat_file.get() < 0) return errno != ENOENT;
  std::array<char, 512> text{};
  ssize_t n = ::read(stat_file.get(), text.data(), text.size() - 1);
  if (n <= 0) return true;
  // "pid (name) S ...": the name may hold anything, so the state follows
  // the last parenthesis.
  std::string_view line(text.data(), static_cast<std::size_t>(n));
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool end_process(int pid, milliseconds grace) {
  // 0 and negative numbers name process groups.
  if (pid <= 0) throw std::invalid_argument("no process id to end");
  // Through a pidfd the signals cannot reach a process that took over the
  // number after this one ended.
  UniqueFd pidfd(open_pidfd(pid));
  if (pidfd.get() < 0 && errno == ESRCH) return true;

  auto send = [&](int signal_number) {
    if (send_signal(pidfd.get(), pid, signal_number) != 0 && errno != ESRCH) {
      throw_os_error("cannot signal process " + std::to_string(pid), errno);
    }
  };
  auto wait_end = [&](milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    if (pidfd.get() >= 0) return wait_fd(pidfd.get(), POLLIN, deadline);
    while (process_alive(pid)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kExitPollStep);
    }
    return true;
  };

  if (grace > milliseconds::zero()) {
    send(SIGTERM);
    if (wait_end(grace)) return true;
  }
  send(SIGKILL);
  return wait_end(kReapAfterKill);
}

void launch_detached(const std::vector<std::string>& argv, SpawnOptions options) {
  options.double_fork = true;
  options.detached = false;
  options.new_process_group = false;
  Process middle = Process::spawn(argv, options);
  // The middle process ends right after its fork; reap it now.
  middle.wait_for(std::chrono::seconds(5));
}

void keep_running_without_parent() {
  if (::prctl(PR_SET_PDEATHSIG, 0) < 0) throw_os_error("cannot drop the death signal", errno);
}

void replace_process(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("no program to start");
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  ::execv(arguments.front(), arguments.data());
  throw_os_error("cannot start " + argv.front(), errno);
}

std::filesystem::path current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw OsError("cannot find the running executable: " + error.message());
  return path;
}

bool is_own_executable(const std::filesystem::path& file) {
  // stat follows the kernel's link to the image itself, also once its
  // file was replaced.
  struct stat running {};
  struct stat named {};
  return ::stat("/proc/self/exe", &running) == 0 && ::stat(file.c_str(), &named) == 0 &&
         running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

}  // namespace zivora::platform
