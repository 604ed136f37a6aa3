// Abnormal ends off the main thread, which end the process through
// std::terminate, and the traces that refusals do not take.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "base/program/thrown_trace.h"
#include "common/api_error.h"
#include "common/exit_request.h"
#include "common/http_responses.h"
#include "platform/errors.h"
#include "services/replay/replay_core/replay_error.h"
#include "support/temp_dir.h"

namespace zivora::program {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Kept out of line so that the stack has a frame of this name: the tests search the report for it,
// and inlining could remove it.
[[gnu::noinline]] void fail_on_worker() { throw std::runtime_error("camara perdida"); }
// An int carries no message, so the report's last line is the type name with nothing after the
// colon.
[[gnu::noinline]] void throw_int_on_worker() { throw 42; }
[[gnu::noinline]] void exit_on_worker() { throw ExitRequest::with_status(3); }

// The exception leaves the thread's own function, where no caller can catch it, so std::terminate
// runs on the worker while the starting thread waits in join.
void worker_fails() { std::thread(fail_on_worker).join(); }
void worker_throws_int() { std::thread(throw_int_on_worker).join(); }
void worker_exits() { std::thread(exit_on_worker).join(); }

// Several threads can reach std::terminate at nearly the same moment; the report must still hold a
// single trace.
void workers_fail_together() {
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(fail_on_worker);
  for (std::thread& worker : workers) worker.join();
}

// No exception is in flight in this case: the destructor of a joinable std::thread calls
// std::terminate itself, on the thread that leaves this function.
[[gnu::noinline]] void abandon_thread() {
  std::thread waiting([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
  // Destroyed while joinable.
}

// Throws and handles an error completely, leaving behind a trace that a later report must not pick
// up.
[[gnu::noinline]] void fail_and_recover() {
  try {
    throw std::runtime_error("intento");
  } catch (const std::runtime_error&) {
  }
}
// The order is the point: a traced error is thrown and handled first, then a refusal, which has no
// trace of its own, escapes.
void refuse_after_recovering() {
  fail_and_recover();
  throw ApiError(409, "Mesa ocupada");
}

[[gnu::noinline]] void fail_below_handler() { throw std::runtime_error("disco lleno"); }
[[gnu::noinline]] void refuse_quietly() {
  try {
    throw ApiError(404, "Sesión no encontrada");
  } catch (const ApiError&) {
  }
}
// The refusal is thrown and caught while the disk error is still being handled. Once it is gone,
// the bare throw sends on the disk error, whose first trace must have survived.
void fail_then_refuse_while_handling() {
  try {
    fail_below_handler();
  } catch (...) {
    refuse_quietly();
    throw;
  }
}

// The names serve twice: as the value of --service and as the folder in which arguments() places
// the configuration and report() looks for the log.
const app::ServiceRow kFailingServices[] = {
    {"worker-fails", worker_fails},
    {"worker-throws-int", worker_throws_int},
    {"worker-exits", worker_exits},
    {"workers-fail-together", workers_fail_together},
    {"thread-abandoned", abandon_thread},
    {"refuse-after-recovering", refuse_after_recovering},
    {"fail-then-refuse", fail_then_refuse_while_handling},
};

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa", at 0 and at 1. The part must not be empty.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class AbnormalEndTest : public ::testing::Test {
 protected:
  // The configuration named here is not written by these tests; its path decides the folder where
  // the report is then expected.
  std::vector<std::string> arguments(const std::string& service) const {
    return {fs::read_symlink("/proc/self/exe").string(), "--service", service, "--config",
            (dir.path() / service / "config.json").string()};
  }
  std::string report(const std::string& service) const {
    return testing::read_file(dir.path() / service / "launcher-error.log");
  }
  TempDir dir;
};

TEST_F(AbnormalEndTest, TerminateOnAnyThreadReportsOnceAndEndsTheProcess) {
  struct Case {
    std::string service;
    int status;
    std::string last_line;
    std::string traced_function;
    std::string on_stderr;
  };
  // on_stderr is a regular expression for the child's standard error, while last_line is compared
  // as plain text with the end of the report.
  const std::vector<Case> cases = {
      {"worker-fails", 1, "std::runtime_error: camara perdida", "fail_on_worker",
       "fail_on_worker.*std::runtime_error: camara perdida"},
      {"worker-throws-int", 1, "int: ", "throw_int_on_worker", "int: "},
      // As on the main thread, a bare status is not written on standard error.
      {"worker-exits", 3, "zivora::ExitRequest: 3", "exit_on_worker", ""},
      {"workers-fail-together", 1, "std::runtime_error: camara perdida", "fail_on_worker",
       "camara perdida"},
      {"thread-abandoned", 1, "std::terminate: called without an active exception",
       "abandon_thread", "std::terminate: called without an active exception"},
  };
  for (const Case& c : cases) {
    // The process ends at once, so the statement runs in a child process.
    EXPECT_EXIT(app::run_entry(arguments(c.service), true, kFailingServices),
                ::testing::ExitedWithCode(c.status), c.on_stderr)
        << c.service;
    // The child process wrote the report to disk, so this process can read it after the child has
    // ended.
    const std::string text = report(c.service);
    // The line feed in front makes the whole last line count, not just its ending.
    EXPECT_TRUE(text.ends_with("\n" + c.last_line + "\n")) << c.service << ":\n" << text;
    EXPECT_NE(text.find(c.traced_function), std::string::npos) << c.service << ":\n" << text;
    // Its frame names the file and line, which only the line tables give.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(c.traced_function + R"(\(\) at \S*abnormal_end_test\.cpp:[1-9])")))
        << c.service << ":\n"
        << text;
    EXPECT_EQ(count_of(text, "Traceback"), 1u) << c.service << ":\n" << text;
  }
}

TEST_F(AbnormalEndTest, ReportsNeverShowTheTraceOfAnotherThrow) {
  ::testing::internal::CaptureStderr();
  // Both errors leave on the calling thread, so run_entry returns 1 here and no child process is
  // needed.
  EXPECT_EQ(app::run_entry(arguments("refuse-after-recovering"), true, kFailingServices), 1);
  EXPECT_EQ(app::run_entry(arguments("fail-then-refuse"), true, kFailingServices), 1);
  ::testing::internal::GetCapturedStderr();

  // A refusal keeps no trace, so it must not show the one before it.
  const std::string refused = report("refuse-after-recovering");
  EXPECT_TRUE(refused.ends_with("\nzivora::ApiError: Mesa ocupada\n")) << refused;
  EXPECT_EQ(refused.find("fail_and_recover"), std::string::npos) << refused;

  // Nor does it replace the trace of an error still on its way out.
  const std::string failed = report("fail-then-refuse");
  EXPECT_TRUE(failed.ends_with("\nstd::runtime_error: disco lleno\n")) << failed;
  EXPECT_NE(failed.find("fail_below_handler"), std::string::npos) << failed;
}

// The trace is looked up by the type and address of the exception object, so the handler must
// catch by reference: a copy would have another address. The throw copies its argument as the
// static type Error, which is why a subclass has to be passed as itself.
template <typename Error>
bool traced_when_thrown(const Error& error) {
  try {
    throw error;
  } catch (const Error& caught) {
    return !thrown_frames(typeid(caught), &caught).empty();
  }
}

// Shows that the exemption covers types derived from ApiError, not just ApiError itself.
struct Conflict : ApiError {
  Conflict() : ApiError(409, "Conflicto") {}
};

TEST(ThrownTrace, RefusalsAndTheirSubclassesAreNotTraced) {
  EXPECT_FALSE(traced_when_thrown(ApiError(404, "Sesión no encontrada")));
  EXPECT_FALSE(traced_when_thrown(Conflict()));
  EXPECT_FALSE(traced_when_thrown(replay::ReplayError(403, "Sin permiso")));
  EXPECT_FALSE(traced_when_thrown(ClientGone()));

  // The counterpart: without these, a lookup that found no trace for anything would pass. The int
  // shows that a type outside std::exception is traced as well.
  EXPECT_TRUE(traced_when_thrown(std::runtime_error("disco lleno")));
  EXPECT_TRUE(traced_when_thrown(InvalidValue("valor")));
  EXPECT_TRUE(traced_when_thrown(ExitRequest::with_status(2)));
  EXPECT_TRUE(traced_when_thrown(7));
}

}  // namespace
}  // namespace zivora::program
