// A recording whose files are damaged on disk, as every caller of the
// running table server and its replay service meets it: the table's lists,
// timeline, media and clip export, and the screens' review. Each damage is
// named the same way everywhere, and a FIFO in a file's place holds no
// request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/table_process.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::read_file;
using zivora::testing::Reply;
using zivora::testing::TableProcess;
using zivora::testing::write_file;
using namespace std::chrono_literals;

const std::string kBearer = std::string("Bearer ") + TableProcess::kToken;

// What one caller answers for the session: its status and the problem it
// names ("" when it names none).
struct Answer {
  int status;
  std::string problem;
};

struct Caller {
  const char* name;
  bool lists;  // a list that names the problem in the session's entry
  std::function<Answer(const std::string& sid)> ask;
};

std::string error_text(const Value& value) {
  const auto error = value.find("error");
  return error != value.end() && error->is_string() ? error->get<std::string>() : "";
}

// A route that answers the refusal itself.
Answer refusal(const Reply& reply) {
  if (reply.status == 0) return {0, "no answer"};
  try {
    return {reply.status, error_text(reply.json())};
  } catch (const std::exception&) {
    return {reply.status, reply.body};
  }
}

// A list whose only entry is the session: the problem stands in its error.
Answer listed(const Reply& reply, const std::string& sid) {
  if (reply.status != 200) return refusal(reply);
  for (const Value& entry : reply.json()) {
    if (entry.at("id") == sid) return {200, error_text(entry)};
  }
  return {200, "session not listed"};
}

TEST(DamagedRecordingE2E, EveryCallerNamesTheDamageAndNoneWaitsOnAFifo) {
  TableProcess table;
  const std::string sid = table.closed_recording("dano-e2e", 2);
  const fs::path folder = table.data() / sid;
  const std::string index = read_file(folder / "segments.csv");
  ASSERT_TRUE(fs::exists(folder / "part-000000.mp4")) << index;

  const zivora::http::Headers screen_admin = {{"Authorization", kBearer}};
  const std::vector<Caller> callers = {
      {"table: sessions list", true,
       [&](const std::string& id) { return listed(table.admin("GET", "/api/v1/sessions"), id); }},
      {"table: timeline", false,
       [&](const std::string& id) {
         return refusal(table.admin("GET", "/api/v1/sessions/" + id + "/timeline"));
       }},
      {"table: recorded part", false,
       [&](const std::string& id) {
         return refusal(
             table.table("GET", "/media/" + id + "/part-000000.mp4", {{"Authorization", kBearer}}));
       }},
      {"table: clip export", false,
       [&](const std::string& id) {
         return refusal(table.table("POST", "/api/v1/sessions/" + id + "/clips",
                                    {{"Authorization", kBearer},
                                     {"Content-Type", "application/json"},
                                     {"Idempotency-Key", "clip-dano"}},
                                    R"({"start": 0, "end": 1})"));
       }},
      {"screens' review: sessions", true,
       [&](const std::string& id) {
         return listed(table.replay("GET", "/api/table-review/sessions", screen_admin), id);
       }},
      {"screens' review: timeline", false,
       [&](const std::string& id) {
         return refusal(table.replay(
             "GET", "/api/table-review/timeline?format=original&sessionId=" + id, screen_admin));
       }},
      {"screens' review: window", false,
       [&](const std::string& id) {
         return refusal(
             table.replay("GET", "/api/table-review/window?sessionId=" + id, screen_admin));
       }},
  };

  const auto fifo = [&](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string problem;
  } damages[] = {
      {"run list torn", [&] { write_file(folder / "recoveries.json", ""); },
       "recoveries.json no es JSON válido"},
      {"a folder for the run list", [&] { fs::create_directory(folder / "recoveries.json"); },
       "recoveries.json no es un archivo"},
      {"a FIFO for the run list", [&] { fifo(folder / "recoveries.json"); },
       "recoveries.json no es un archivo"},
      {"a FIFO for the index",
       [&] {
         fs::remove(folder / "segments.csv");
         fifo(folder / "segments.csv");
       },
       "segments.csv no es un archivo"},
      {"a folder for the index",
       [&] {
         fs::remove(folder / "segments.csv");
         fs::create_directory(folder / "segments.csv");
       },
       "segments.csv no es un archivo"},
      {"index not UTF-8", [&] { write_file(folder / "segments.csv", index + "\xff,1,2\n"); },
       "Texto no UTF-8 en segments.csv"},
      {"a time that is not a number",
       [&] { write_file(folder / "segments.csv", index + "part-000000.mp4,nan,2\n"); },
       "Tiempo de fragmento inválido: nan"},
      {"a time past the largest number",
       [&] { write_file(folder / "segments.csv", index + "part-000000.mp4,0,1e309\n"); },
       "Tiempo de fragmento inválido: 1e309"},
  };
  const auto mend = [&] {
    fs::remove_all(folder / "recoveries.json");
    fs::remove_all(folder / "segments.csv");
    write_file(folder / "segments.csv", index);
  };

  for (const auto& damage : damages) {
    damage.damage();
    for (const Caller& caller : callers) {
      const Answer answer = caller.ask(sid);
      EXPECT_EQ(answer.status, caller.lists ? 200 : 503)
          << caller.name << ", " << damage.name << ": " << answer.problem;
      EXPECT_EQ(answer.problem, "Grabación ilegible: " + damage.problem)
          << caller.name << ", " << damage.name;
    }
    mend();
  }

  // Mended, every caller reads the recording again.
  EXPECT_EQ(table.admin("GET", "/api/v1/sessions/" + sid + "/timeline").status, 200);
  const Reply review = table.replay(
      "GET", "/api/table-review/timeline?format=original&sessionId=" + sid, screen_admin);
  EXPECT_EQ(review.status, 200) << review.body;
  EXPECT_FALSE(review.json().at("segments").empty()) << review.body;
}

}  // namespace
