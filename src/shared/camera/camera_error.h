#pragma once
// The refusal of the camera functions: one readable Spanish message. It is a
// kind of invalid value, so a caller that does not catch it answers it like
// any other malformed input.
#include <string>

#include "platform/errors.h"

namespace zivora::camera {

class CameraError : public InvalidValue {
 public:
  explicit CameraError(const std::string& message) : InvalidValue(message) {}
};

}  // namespace zivora::camera
