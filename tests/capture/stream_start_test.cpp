// Where a reader that joins the camera stream begins, on streams spelled
// one letter a packet (capture/transport_packets.h).
#include "table/capture/stream_start.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/transport_packets.h"

namespace zivora::testing {
namespace {

using capture::Block;
using capture::StreamStart;

// Each call allocates a new string, so two blocks spelled alike still differ as pointers, and
// comparing blocks tells a copy from the original.
Block block_of(const std::string& letters) {
  return std::make_shared<const std::string>(packets(letters));
}

// The call inside is qualified because this function, in the unnamed namespace, hides the one for
// a single run of bytes that the packet header declares.
std::vector<std::string> letters_of(const std::vector<Block>& blocks) {
  std::vector<std::string> letters;
  for (const Block& block : blocks) letters.push_back(zivora::testing::letters_of(*block));
  return letters;
}

TEST(StreamStartTest, JoiningReaderBeginsAtTheLatestKeyframeWithTheTablesFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    // What a reader joining after them receives first, block by block.
    std::vector<std::string> start;
  };
  // Tables directly before the keyframe stay in its block and only what precedes them is cut:
  // VVAMKVV gives AMKVV. Otherwise they come as a block of their own: from AMV, VKV the reader
  // gets AM, then KV. A new PAT counts once the PMT it names has come, so the K in CMK starts
  // nothing, while the K in a following NK does, with CN ahead of it.
  const std::vector<Case> cases = {
      {"tables right before the keyframe", {"VVAMKVV"}, {"AMKVV"}},
      {"keyframe mid-way, later blocks follow", {"VV", "AMKV", "VVP", "V"}, {"AMKV", "VVP", "V"}},
      {"tables in an earlier block", {"AMV", "VKV"}, {"AM", "KV"}},
      {"tables elsewhere than right before", {"AMVK"}, {"AM", "K"}},
      {"the latest of two keyframes", {"AMKV", "AMKP"}, {"AMKP"}},
      {"the latest tables", {"AMV", "AM", "VK"}, {"AM", "K"}},
      {"no keyframe yet", {"AMVVP"}, {}},
      {"keyframe before any PMT", {"AKV"}, {}},
      {"keyframe before any PAT", {"MKV"}, {}},
      {"frame start without random access", {"AMPV"}, {}},
      {"indicator on a packet that starts nothing", {"AMVR"}, {}},
      {"PAT whose section overruns its packet", {"BMK"}, {}},
      {"PAT naming another PMT, before it came", {"AMKV", "CMK"}, {"AMKV", "CMK"}},
      {"PAT naming another PMT, once it came", {"CMK", "NK"}, {"CN", "K"}},
  };
  for (const Case& c : cases) {
    StreamStart start;
    for (const std::string& letters : c.blocks) start.add(block_of(letters));
    EXPECT_EQ(letters_of(start.since_latest()), c.start) << c.name;
  }
}

TEST(StreamStartTest, HandsOverTheStreamsOwnBlocksWithoutCopies) {
  StreamStart start;
  const Block key = block_of("AMKV");
  const Block next = block_of("VV");
  EXPECT_TRUE(start.add(key));
  EXPECT_FALSE(start.add(next));
  ASSERT_EQ(start.since_latest().size(), 2u);
  EXPECT_EQ(start.since_latest()[0], key);
  EXPECT_EQ(start.since_latest()[1], next);
}

TEST(StreamStartTest, KeyframeTooLongAgoMakesReadersWaitForTheNext) {
  StreamStart start;
  start.add(block_of("AMKV"));
  // The keyframe's block is the first of the kMostKept, so counting from 1 fills the limit
  // exactly; the next V exceeds it and leaves nothing to begin from until another keyframe
  // arrives.
  for (std::size_t i = 1; i < StreamStart::kMostKept; ++i) start.add(block_of("V"));
  EXPECT_EQ(start.since_latest().size(), StreamStart::kMostKept);
  start.add(block_of("V"));
  EXPECT_TRUE(start.since_latest().empty());
  EXPECT_TRUE(start.add(block_of("AMKP")));
  EXPECT_EQ(letters_of(start.since_latest()), std::vector<std::string>{"AMKP"});
}

}  // namespace
}  // namespace zivora::testing
