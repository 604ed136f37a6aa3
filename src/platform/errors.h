#pragma once
// The three error kinds that callers tell apart: malformed input (answered
// 422 when nothing more specific handles it), a value of the wrong type, and
// a failure the operating system or file system reports (500).
#include <stdexcept>
#include <string>

namespace zivora {

class InvalidValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zivora
