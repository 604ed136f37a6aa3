// The streamed file answer as other servers call it with their own request:
// a check that ends the transfer between blocks, and the download name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/http_responses.h"
#include "common/http_server.h"
#include "support/temp_dir.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {

constexpr std::size_t kBlock = 65536;

class FileAnswer : public ::testing::Test {
 protected:
  FileAnswer() {
    for (std::size_t i = 0; i < 3 * kBlock + 100; ++i) content_ += char('a' + i % 26);
    write_file(dir_ / "clip.mp4", content_);
    http::ServerOptions options;
    options.server_header = "Prueba/1";
    server_ = std::make_unique<http::Server>(
        options, [this](http::Request& request, http::Response& response) {
          http::file(request, response, dir_ / "clip.mp4", "video/mp4", request.method(), download_,
                     valid_);
        });
    server_->start();
  }
  ~FileAnswer() override {
    server_->stop();
    server_->wait_for_connections(std::chrono::seconds(10));
  }

  RawAnswer get(const std::string& extra_headers = {}) {
    return exchange(server_->port(),
                    "GET /clip.mp4 HTTP/1.0\r\nHost: x\r\n" + extra_headers + "\r\n");
  }

  TempDir dir_;
  std::string content_;
  std::string download_;
  http::StillValid valid_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(FileAnswer, CheckEndsTheTransferAtABlockBoundary) {
  // Asked before each read and before each write: true for the first k
  // blocks' two questions, false from then on.
  for (int blocks : {0, 1, 2}) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    valid_ = [asked, blocks] { return (*asked)++ < 2 * blocks; };
    RawAnswer answer = get();
    EXPECT_EQ(answer.status, 200) << blocks;
    EXPECT_EQ(answer.headers.value("Content-Length"), std::to_string(content_.size()));
    EXPECT_EQ(answer.body, content_.substr(0, blocks * kBlock)) << blocks;
  }

  // A check that holds to the end sends everything, a range included.
  valid_ = [] { return true; };
  EXPECT_EQ(get().body, content_);
  RawAnswer ranged = get("Range: bytes=65530-65545\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, content_.substr(65530, 16));
}

TEST_F(FileAnswer, DownloadNameAddsAnAttachmentHeader) {
  EXPECT_FALSE(get().headers.contains("Content-Disposition"));
  download_ = "mesa-01-clip.mp4";
  RawAnswer answer = get("Range: bytes=0-9\r\n");
  EXPECT_EQ(answer.headers.value("Content-Disposition"),
            "attachment; filename=\"mesa-01-clip.mp4\"");
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.headers) names.push_back(name);
  // The attachment header comes before the range.
  EXPECT_EQ(names.at(names.size() - 2), "Content-Disposition");
  EXPECT_EQ(names.back(), "Content-Range");
}

}  // namespace
}  // namespace zivora::testing
