#pragma once
// A port that another program already holds: an expected condition, not a
// failure of ours. A service that cannot open its port for this reason ends
// with this one line and no error report.
#include <cstdint>
#include <string>
#include <system_error>

namespace zivora {

class PortInUse : public std::system_error {
 public:
  explicit PortInUse(std::uint16_t port)
      : std::system_error(std::make_error_code(std::errc::address_in_use)),
        text_("El puerto " + std::to_string(port) + " está ocupado por otra instalación") {}

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace zivora
