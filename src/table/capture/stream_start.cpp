#include "table/capture/stream_start.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace zivora::capture {
namespace {

constexpr unsigned char kSyncByte = 0x47;
constexpr std::uint16_t kPatPid = 0;

struct PacketHead {
  std::uint16_t pid = 0;
  bool unit_start = false;
  bool random_access = false;
  // Where the payload begins; kPacketSize when there is none.
  std::size_t payload = StreamStart::kPacketSize;
};

unsigned byte_at(std::string_view packet, std::size_t at) {
  return static_cast<unsigned char>(packet[at]);
}

std::optional<PacketHead> head_of(std::string_view packet) {
  if (packet.size() != StreamStart::kPacketSize || byte_at(packet, 0) != kSyncByte) {
    return std::nullopt;
  }
  PacketHead head;
  head.pid = static_cast<std::uint16_t>(((byte_at(packet, 1) & 0x1f) << 8) | byte_at(packet, 2));
  head.unit_start = (byte_at(packet, 1) & 0x40) != 0;
  const unsigned control = (byte_at(packet, 3) >> 4) & 3;
  std::size_t payload = 4;
  if (control & 2) {
    const std::size_t length = byte_at(packet, 4);
    head.random_access = length > 0 && (byte_at(packet, 5) & 0x40) != 0;
    payload = 5 + length;
  }
  if ((control & 1) && payload < StreamStart::kPacketSize) head.payload = payload;
  return head;
}

// The PMT PIDs that a PAT section lists (the network PID of program 0 left
// out); nothing for a section that does not fit the packet.
std::optional<std::vector<std::uint16_t>> programs_of(std::string_view packet,
                                                      std::size_t payload) {
  const std::size_t section = payload + 1 + byte_at(packet, payload);
  if (section + 8 > packet.size() || byte_at(packet, section) != 0) return std::nullopt;
  const std::size_t length =
      ((byte_at(packet, section + 1) & 0x0f) << 8) | byte_at(packet, section + 2);
  // The fixed part and the checksum, at least.
  const std::size_t end = section + 3 + length;
  if (length < 9 || end > packet.size()) return std::nullopt;
  std::vector<std::uint16_t> pids;
  for (std::size_t entry = section + 8; entry + 4 <= end - 4; entry += 4) {
    const unsigned program = (byte_at(packet, entry) << 8) | byte_at(packet, entry + 1);
    if (program == 0) continue;
    pids.push_back(static_cast<std::uint16_t>(((byte_at(packet, entry + 2) & 0x1f) << 8) |
                                              byte_at(packet, entry + 3)));
  }
  return pids;
}

}  // namespace

bool StreamStart::add(const Block& block) {
  const std::string_view bytes = *block;
  std::optional<std::size_t> point;
  std::string tables;
  for (std::size_t at = 0; at + kPacketSize <= bytes.size(); at += kPacketSize) {
    const std::string_view packet = bytes.substr(at, kPacketSize);
    const auto head = head_of(packet);
    if (!head || !head->unit_start || head->payload == kPacketSize) continue;
    const bool table = head->pid == kPatPid ||
                       std::any_of(pmts_.begin(), pmts_.end(),
                                   [&](const auto& pmt) { return pmt.first == head->pid; });
    if (table) {
      take_table(head->pid, packet, head->payload);
    } else if (head->random_access && knows_tables()) {
      point = at;
      tables = pat_;
      for (const auto& pmt : pmts_) tables += pmt.second;
    }
  }
  if (point) {
    since_latest_.clear();
    std::size_t begin = *point;
    if (begin >= tables.size() && bytes.substr(begin - tables.size(), tables.size()) == tables) {
      // The muxer wrote the tables right before the keyframe, as it does:
      // the stream is handed over as it is.
      begin -= tables.size();
    } else {
      since_latest_.push_back(std::make_shared<const std::string>(std::move(tables)));
    }
    since_latest_.push_back(begin == 0 ? block
                                       : std::make_shared<const std::string>(bytes.substr(begin)));
    return true;
  }
  if (since_latest_.empty()) return false;
  // Too long since the latest point to hand over whole: wait for the next.
  if (since_latest_.size() >= kMostKept) {
    since_latest_.clear();
  } else {
    since_latest_.push_back(block);
  }
  return false;
}

void StreamStart::take_table(std::uint16_t pid, std::string_view packet, std::size_t payload) {
  if (pid != kPatPid) {
    for (auto& pmt : pmts_) {
      if (pmt.first == pid) pmt.second = packet;
    }
    return;
  }
  const auto programs = programs_of(packet, payload);
  if (!programs) return;
  pat_ = packet;
  std::vector<std::pair<std::uint16_t, std::string>> listed;
  for (const std::uint16_t program : *programs) {
    const auto known = std::find_if(pmts_.begin(), pmts_.end(),
                                    [&](const auto& pmt) { return pmt.first == program; });
    listed.emplace_back(program, known == pmts_.end() ? std::string() : std::move(known->second));
  }
  pmts_ = std::move(listed);
}

bool StreamStart::knows_tables() const {
  return !pat_.empty() && !pmts_.empty() &&
         std::none_of(pmts_.begin(), pmts_.end(),
                      [](const auto& pmt) { return pmt.second.empty(); });
}

}  // namespace zivora::capture
