#pragma once
// A stand-in server run as a child process for one test: started with its
// command line, it prints one JSON line of its ports once bound, takes
// control requests on a plain-HTTP port and ends on SIGTERM.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/process.h"

namespace zivora::testing {

class StandInChild {
 public:
  StandInChild() = default;
  // Throws std::runtime_error when the line does not come within 30 s.
  explicit StandInChild(const std::vector<std::string>& command);
  ~StandInChild();
  StandInChild(StandInChild&&) = default;
  StandInChild& operator=(StandInChild&&) = default;

  // The printed line.
  const json::Value& ports() const { return ports_; }
  // POST `body` to the control route `path` of the port named
  // "controlPort"; the answer's JSON. Throws on any status but 200.
  json::Value control(const std::string& path,
                      const json::Value& body = json::Value::object()) const;
  void stop();

 private:
  platform::Process process_;
  json::Value ports_;
};

}  // namespace zivora::testing
