#pragma once
// The refusals of the replay service: an HTTP status and the Spanish message
// the screen shows, answered as {"error": message}. Besides these, the
// service's components fail with zivora::InvalidValue (a bad value, shown
// to nobody but the preparation's control state), json out_of_range (a
// missing key) and NotFound; the router maps those itself.
#include <stdexcept>
#include <string>

#include "common/refusal.h"

namespace zivora::replay {

// The answer to a failure that is no refusal, a call of the table server
// that got no answer among them.
inline constexpr const char* kUnavailable = "No se pudo consultar el RUR";

class ReplayError : public std::runtime_error, public Refusal {
 public:
  ReplayError(int status, const std::string& message)
      : std::runtime_error(message), status(status), message(message) {}

  int status;
  std::string message;
};

class NotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zivora::replay
