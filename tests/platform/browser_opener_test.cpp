#include "platform/browser_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace zivora::platform {
namespace {

using namespace std::chrono_literals;
using zivora::testing::read_file;
using zivora::testing::ScopedEnv;
using zivora::testing::TempDir;
using zivora::testing::write_file;

// A stand-in browser that writes the address it was given and its session
// id into `record`, whole or not at all.
void write_browser(const std::filesystem::path& program, const std::filesystem::path& record) {
  const std::string part = record.string() + ".part";
  write_file(program, "#!/bin/sh\n{ printf '%s\\n' \"$1\"; cut -d' ' -f6 /proc/$$/stat; } > '" +
                          part + "'\nmv '" + part + "' '" + record.string() + "'\n");
  ::chmod(program.c_str(), 0755);
}

// What the stand-in wrote, once it has ended; nullopt when nothing came
// within a generous bound.
std::optional<std::string> recorded(const std::filesystem::path& record) {
  if (!zivora::testing::eventually([&] { return std::filesystem::exists(record); }))
    return std::nullopt;
  return read_file(record);
}

// Characters a shell would act on reach the browser as they are.
const std::string kAddress = "http://127.0.0.1:18950/#a'b\"c;d$(e) f`g`&h";

TEST(BrowserOpenerTest, StartsBrowserOrElseXdgOpenDirectlyInSessionOfItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> browser;  // nullopt: not set at all; "": set empty
  };
  const Case cases[] = {
      {"BROWSER set", std::string("chosen-browser")},
      {"BROWSER empty", std::string()},
      {"BROWSER unset", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto record = dir / "address";
    // Only the program that should run exists; xdg-open is looked up on the
    // search path.
    const bool chosen = c.browser && !c.browser->empty();
    write_browser(dir / (chosen ? *c.browser : "xdg-open"), record);
    const char* path = std::getenv("PATH");
    ScopedEnv search_path("PATH", dir.path().string() + ":" + (path ? path : ""));
    ScopedEnv browser("BROWSER", chosen ? (dir / *c.browser).string() : "");
    if (!c.browser) ::unsetenv("BROWSER");

    open_in_browser(kAddress);

    const auto text = recorded(record);
    ASSERT_TRUE(text) << "the browser was not started";
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << *text;
    EXPECT_EQ(lines[0], kAddress);
    EXPECT_NE(lines[1], std::to_string(::getsid(0))) << "the browser shares our session";
  }
}

TEST(BrowserOpenerTest, MissingProgramIsAnOsError) {
  TempDir dir;
  ScopedEnv browser("BROWSER", (dir / "no-such-browser").string());
  EXPECT_THROW(open_in_browser(kAddress), OsError);
}

}  // namespace
}  // namespace zivora::platform
