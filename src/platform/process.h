#pragma once
// Outside programs (ffmpeg and friends) and the system's own services as
// child processes.
//
// Programs are started directly from an argument vector, never through a
// shell, so no argument is ever re-read as shell syntax. The child gets only
// the descriptors asked for as its standard streams; every other descriptor
// of ours is closed at exec, and signal dispositions and mask start clean.
// A child in its own process group stands in for a job: ending the group ends
// the child and everything it started.
//
// Every child ends when this process ends, however it ends (a kill -9
// included), unless it is started to outlive us (`detached`,
// launch_detached): ffmpeg of a killed server never goes on writing into
// its folders, and a killed supervisor never leaves its services behind.
//
// Every wait is bounded by a deadline on the monotonic clock. Failures of the
// operating system, including a program that cannot be started, are thrown as
// zivora::OsError with the system's error text.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zivora::platform {

// Makes a write to a pipe or socket whose reader is gone fail with an error
// instead of ending our process. Called at start-up; spawn() (for a child's
// stdin pipe) and every HTTP server call it too. Only the first call acts.
void ignore_sigpipe();

// Where one standard stream of the child goes.
struct Redirect {
  enum class Kind {
    Inherit,     // our own stream
    Null,        // /dev/null
    Pipe,        // a pipe to us, non-blocking on our side
    AppendFile,  // appended to `file`, created when missing (stdout and stderr only)
    Descriptor,  // a copy of `fd`, which the caller opened and keeps until spawn returns
  };
  Kind kind = Kind::Inherit;
  std::filesystem::path file;
  int fd = -1;

  static Redirect inherit() { return {Kind::Inherit, {}}; }
  static Redirect null() { return {Kind::Null, {}}; }
  static Redirect pipe() { return {Kind::Pipe, {}}; }
  static Redirect append_to(std::filesystem::path file) {
    return {Kind::AppendFile, std::move(file)};
  }
  // For a file the caller had to open itself (on a drive that may hang,
  // where the spawn must not be the one to wait).
  static Redirect descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

// The descriptor on which a child reads its private input (below): the one
// it gets beyond its standard streams.
inline constexpr int kPrivateInputFd = 3;
// A private input fits a pipe that nobody reads yet.
inline constexpr std::size_t kPrivateInputLimit = 4096;

// Variables set in the child on top of our own environment (a name given
// here replaces ours). Only the child's own account can read them, but they
// are handed on to everything it starts.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  // ffmpeg reads commands from stdin; a child must never read our terminal.
  Redirect in = Redirect::null();
  Redirect out = Redirect::inherit();
  Redirect err = Redirect::inherit();
  std::optional<std::filesystem::path> cwd{};
  EnvOverrides env_overrides{};
  // Text the child reads on kPrivateInputFd, a pipe that holds all of it
  // and then ends, for what must not stand on its command line (a password,
  // a stream's key): any account of the computer can read a command line,
  // only the child's own account its descriptors. Empty: no such
  // descriptor. At most kPrivateInputLimit bytes (std::invalid_argument).
  std::string private_input{};
  // The child leads a new process group (see kill_group()).
  bool new_process_group = false;
  // The child leads a new session, is not ended when the Process object
  // goes away and outlives us: for a program that must go on after we end
  // (a browser window, a service that supervises us).
  bool detached = false;
  // As detached, after a second fork: the program is an orphan in a session
  // of its own, and the Process names only the middle process, which has
  // already ended. Use launch_detached().
  bool double_fork = false;
  // With new_process_group: the child's whole group ends with us, not the
  // child alone, for an outside program whose own children would outlive
  // it. A guard process of ours watches for our end and kills the group.
  bool end_group_with_us = false;
};

// An exit status is the child's exit code, or minus the signal that ended it.

struct RunOptions;
struct RunResult;

// One child process. Not thread-safe, except that one other thread may read
// the child's stdout or stderr while the owner writes, waits and signals.
class Process {
 public:
  // Starts argv[0] (a path, or a bare name looked up in our PATH) with
  // arguments argv[1..] once the child has successfully exec'd. Throws
  // OsError when the program cannot be started (not found, not executable,
  // the folder or a file cannot be opened).
  static Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Leaves no zombie behind and never blocks without bound. An owned child
  // still running is killed with its group (as closing a job would) and
  // reaped; a detached one is left running and reaped in the background
  // when it ends.
  ~Process();

  int pid() const { return pid_; }

  // Writes all of `data`; false when the child has closed its stdin or
  // ended, stdin is not a pipe, or the child did not take the data in time.
  bool write_stdin(std::string_view data,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close_stdin();

  // Reads what is there, waiting up to `timeout` for something to arrive:
  // the byte count, 0 at the end of the stream, nullopt when nothing came.
  std::optional<std::size_t> read_stdout(std::span<char> buffer, std::chrono::milliseconds timeout);
  std::optional<std::size_t> read_stderr(std::span<char> buffer, std::chrono::milliseconds timeout);

  // The exit status once the child has ended, nullopt if it is still
  // running after `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running() { return !wait_for(std::chrono::milliseconds(0)); }

  void terminate();  // SIGTERM to the child
  void kill();       // SIGKILL to the child
  // SIGKILL to the child's whole group, including what it started and what
  // is left of the group after the child itself ended. A child without its
  // own group gets kill().
  void kill_group();

  // SIGTERM (to the group, when the child leads one), up to `grace` to end,
  // then SIGKILL and a bounded wait for the end. A zero grace kills at once.
  // The exit status, nullopt only if the child could not be reaped.
  std::optional<int> stop(std::chrono::milliseconds grace);

 private:
  friend RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       const RunOptions& options);

  void signal(int signal_number, bool to_group);
  bool poll_exit();
  void reap();
  void release() noexcept;
  void close_streams() noexcept;
  std::optional<std::size_t> read_stream(int fd, std::span<char> buffer,
                                         std::chrono::milliseconds timeout);

  void end_guard() noexcept;

  int pid_ = -1;
  int pidfd_ = -1;      // readable once the child ends; -1 where the kernel has none
  int guard_pid_ = -1;  // the watcher of end_group_with_us
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool own_group_ = false;
  bool detached_ = false;
  std::optional<int> status_;
  // A group leader that ended stays a zombie until the Process goes away, so
  // that its number still names the group when the leftovers are killed.
  bool reaped_ = false;
};

struct RunOptions {
  std::string stdin_text;  // empty: stdin is /dev/null
  std::size_t max_stdout_bytes = 16 * 1024 * 1024;
  std::size_t stderr_tail_bytes = 4096;
  std::optional<std::filesystem::path> cwd{};
  EnvOverrides env_overrides{};
  std::string private_input{};  // as SpawnOptions::private_input
};

struct RunResult {
  int exit_code = 0;  // exit status as above; -SIGKILL when killed at the time limit
  // The time limit came before the child ended and its output was complete.
  bool timed_out = false;
  std::string stdout_text;
  bool stdout_truncated = false;  // stdout went past max_stdout_bytes; the rest was dropped
  // The last whole lines of stderr, at most stderr_tail_bytes of them
  // (line_tail).
  std::string stderr_tail;
  bool stderr_cut = false;  // stderr went past stderr_tail_bytes; its start was dropped
};

// Runs a one-shot job in its own process group, feeding stdin and reading
// stdout and stderr together so that no pipe can fill up and stall it. On
// time-out the group is killed and the child reaped. When the child ends,
// whatever it left running in its group is killed; when we end first, the
// child is killed with us. Throws OsError when the program cannot be
// started.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const RunOptions& options = {});

// For processes we did not start (or no longer hold): true while `pid`
// exists and has not ended (a zombie has ended).
bool process_alive(int pid);

// Ends a process by pid: SIGTERM, up to `grace` to end, then SIGKILL and a
// bounded wait; a zero grace kills at once. True once it has ended (or was
// already gone).
bool end_process(int pid, std::chrono::milliseconds grace);

// Starts a program that outlives us and everything of ours: a new session
// after a double fork, no death signal, no descriptor beyond its standard
// streams, in no process group of ours. Returns once it has exec'd; throws
// OsError when it cannot be started.
void launch_detached(const std::vector<std::string>& argv, SpawnOptions options);

// Drops the death signal this process was started with, for a step that
// must finish once begun even when its starter ends.
void keep_running_without_parent();

// Replaces this process by `argv` (argv[0] a path), keeping its pid, its
// environment and its standard streams: a start that must begin again from
// the program as it now lies on disk. Returns only by throwing OsError.
[[noreturn]] void replace_process(const std::vector<std::string>& argv);

// The absolute path of the running image, which a replacement of its file
// turns into a deleted one; the program starts its own services from
// program::program_executable().
std::filesystem::path current_executable_path();

// Whether `file` is the running image, by any of its names. Its room on
// its volume stays taken until this process ends or replaces itself,
// whatever is renamed over it meanwhile.
bool is_own_executable(const std::filesystem::path& file);

}  // namespace zivora::platform
