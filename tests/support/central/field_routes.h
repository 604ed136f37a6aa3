#pragma once
// The field service (on the authority's origin) and the account platform
// (on a port of its own) as the owner sessions meet them, in both wire
// versions. See field_routes.cpp for the accounts it holds.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "common/json.h"
#include "support/central/standin_desk.h"

namespace zivora::testing::central {

inline constexpr const char* kFieldProfileId = "FIELD-PILOT-LOOPBACK-PRUEBA";
inline constexpr const char* kFieldPassword = "clave-de-campo-1";

struct FieldAnswer {
  json::Value body;
  http::Headers headers;  // beside Content-Type
};

class FieldRoutes {
 public:
  virtual ~FieldRoutes() = default;
  // The account platform's answer to any request on its port. A refusal is
  // a contract::Fault.
  virtual FieldAnswer platform(const http::Request& request) = 0;
  // The field service's answer when `request` is one of its routes.
  virtual std::optional<FieldAnswer> field(const http::Request& request) = 0;
};

// `authority_origin` and `platform_origin` are the stand-in's own.
std::unique_ptr<FieldRoutes> field_routes(Desk& desk, const std::filesystem::path& fixtures,
                                          std::string authority_origin,
                                          std::string platform_origin);

}  // namespace zivora::testing::central
