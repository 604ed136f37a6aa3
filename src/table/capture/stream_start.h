#pragma once
// Where a reader that joins the running camera stream begins: at the latest
// random access point of the camera's MPEG-TS output, the first packet of a
// keyframe (the packet that starts its PES and carries the random access
// indicator), with the latest program tables (PAT, then each PMT) in front.
// A reader that began anywhere else would get frames that refer to a
// picture and parameter sets it never saw, and its decoder would report
// errors until the next keyframe. The camera's output holds video alone, so
// every random access point is a keyframe's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/capture/reader_queue.h"

namespace zivora::capture {

class StreamStart {
 public:
  static constexpr std::size_t kPacketSize = 188;
  // Most blocks kept since the latest random access point: a joining reader
  // gets them all at once, so they must leave its queue room to go on.
  // Beyond it, a reader that joins waits for the next random access point.
  static constexpr std::size_t kMostKept = ReaderQueue::kCapacity / 2;

  // Takes the next block of the output, whole packets. Answers whether it
  // holds a random access point; since_latest() then starts there.
  bool add(const Block& block);
  // What a reader that joins now receives first, oldest first: a block of
  // the latest tables (none when they stand right before the point in the
  // stream, and the block begins with them), the block of the latest random
  // access point from that point on, and every block after it; empty while
  // there is no point to start from.
  const std::vector<Block>& since_latest() const { return since_latest_; }

 private:
  void take_table(std::uint16_t pid, std::string_view packet, std::size_t payload);
  bool knows_tables() const;

  // The latest PAT packet, and the latest PMT packet of each program it
  // lists (empty until one came); each table fits one packet, as the muxer
  // writes them for one program with one stream.
  std::string pat_;
  std::vector<std::pair<std::uint16_t, std::string>> pmts_;
  std::vector<Block> since_latest_;
};

}  // namespace zivora::capture
