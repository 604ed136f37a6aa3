#pragma once
// The first buffer of a sequence that holds any byte: a socket reads into
// or writes from one buffer per call, and an empty one first in the
// sequence would read or write nothing.
#include <boost/asio/buffer.hpp>
#include <type_traits>

namespace zivora {

// An empty buffer of the sequence's own kind when none holds a byte.
template <class Buffers>
auto first_buffer(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    if (it->size() > 0) return *it;
  }
  return std::decay_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>();
}

}  // namespace zivora
