#pragma once
// MPEG-TS packets of 188 bytes in the shapes the camera's muxer writes, as
// far as the fan-out looks at them: a PAT naming one program's PMT, that
// PMT, and video packets, the first of a keyframe with the random access
// indicator. Each shape is recognisable by its bytes, so a test can spell a
// stream with one letter per packet.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zivora::testing {

constexpr std::uint16_t kPmtPid = 0x1000;
constexpr std::uint16_t kVideoPid = 0x100;

// A packet of `pid` with the given flag byte 1 and adaptation field, its
// payload filled with `fill`.
inline std::string transport_packet(std::uint16_t pid, bool unit_start, bool random_access,
                                    char fill) {
  std::string packet(188, fill);
  packet[0] = 0x47;
  packet[1] = static_cast<char>((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1f));
  packet[2] = static_cast<char>(pid & 0xff);
  // Adaptation field and payload, continuity counter 0.
  packet[3] = 0x30;
  packet[4] = 1;
  packet[5] = static_cast<char>(random_access ? 0x40 : 0);
  return packet;
}

// A PAT section listing program 1 on `pmt_pid`; `length` may claim more
// than the packet holds.
inline std::string pat_packet(std::uint16_t pmt_pid = kPmtPid, unsigned length = 13) {
  std::string packet = transport_packet(0, true, false, '\xff');
  const std::string section{'\0',  // pointer field
                            '\0',  // table id
                            static_cast<char>(0xb0 | ((length >> 8) & 0x0f)),
                            static_cast<char>(length & 0xff),
                            '\0',
                            '\1',
                            '\xc1',
                            '\0',
                            '\0',
                            '\0',
                            '\1',
                            static_cast<char>(0xe0 | (pmt_pid >> 8)),
                            static_cast<char>(pmt_pid & 0xff),
                            'C',
                            'R',
                            'C',
                            '!'};
  packet.replace(6, section.size(), section);
  return packet;
}

// A stream spelled one letter a packet: 'A' the PAT, 'M' its PMT, 'N' a PMT
// on another PID, 'K' a keyframe's first packet, 'P' a frame's first packet
// without random access, 'V' a video packet inside a frame, 'R' a packet
// inside a frame that wrongly carries the indicator, 'B' a PAT whose
// section runs past its packet, 'C' a PAT naming the other PMT.
inline std::string packet_of(char letter) {
  switch (letter) {
    case 'A':
      return pat_packet();
    case 'B':
      return pat_packet(kPmtPid, 400);
    case 'C':
      return pat_packet(kPmtPid + 1);
    case 'M':
      return transport_packet(kPmtPid, true, false, 'm');
    case 'N':
      return transport_packet(kPmtPid + 1, true, false, 'n');
    case 'K':
      return transport_packet(kVideoPid, true, true, 'k');
    case 'P':
      return transport_packet(kVideoPid, true, false, 'p');
    case 'V':
      return transport_packet(kVideoPid, false, false, 'v');
    case 'R':
      return transport_packet(kVideoPid, false, true, 'r');
  }
  throw std::invalid_argument(std::string("no packet for ") + letter);
}

inline std::string packets(std::string_view letters) {
  std::string bytes;
  for (const char letter : letters) bytes += packet_of(letter);
  return bytes;
}

// The letters of a run of packets made by packet_of; '?' for any other.
inline std::string letters_of(std::string_view bytes) {
  std::string letters;
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    char found = '?';
    for (const char letter : std::string_view("ABCMNKPVR")) {
      if (bytes.substr(at, 188) == packet_of(letter)) found = letter;
    }
    letters += found;
  }
  if (bytes.size() % 188 != 0) letters += '~';
  return letters;
}

}  // namespace zivora::testing
