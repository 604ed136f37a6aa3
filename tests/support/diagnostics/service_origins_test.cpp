#include "shared/support/service_origins.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace zivora::support {
namespace {

using json::Value;

std::string registry_refusal(const Value& registry) {
  try {
    validate_registry(registry);
  } catch (const InvalidValue& error) {
    return error.what();
  }
  return "";
}

Value with_support(const Value& entry) {
  return {{"schema", "korvane.service-origins.v1"}, {"services", {{"support", entry}}}};
}

Value entry(const std::string& origin, const Value& base) {
  return {{"allowedOrigins", Value::array({origin})}, {"baseUrl", base}};
}

TEST(ServiceOriginsTest, RegistryRules) {
  EXPECT_EQ(registry_refusal({{"schema", "korvane.service-origins.v1"}}), "");
  EXPECT_EQ(registry_refusal(with_support(entry("https://a.example", "https://a.example"))), "");
  for (const char* approved :
       {"HTTPS://a.example", "https://a.example:443", "https://a.example/"}) {
    EXPECT_EQ(registry_refusal(with_support(entry(approved, approved))), "") << approved;
  }
  EXPECT_EQ(registry_refusal(Value::array()), "Registro de servicios inválido");
  EXPECT_EQ(registry_refusal({{"schema", "other"}}), "Registro de servicios inválido");
  EXPECT_EQ(registry_refusal({{"schema", "korvane.service-origins.v1"}, {"services", nullptr}}),
            "Servicio desconocido");
  Value unknown = with_support(Value::array());
  unknown["services"]["mail"] = entry("https://a.example", "https://a.example");
  EXPECT_EQ(registry_refusal(unknown), "Servicio desconocido");
  EXPECT_EQ(registry_refusal(with_support({{"baseUrl", "https://a.example"}})),
            "Lista de orígenes requerida");
  for (const char* bad : {"http://a.example", "https://a.example/x", "https://a.example?q=1",
                          "https://a.example#f", "https://u@a.example", "https://a.example:8443"}) {
    EXPECT_EQ(registry_refusal(with_support(entry(bad, bad))), "Origen HTTPS inválido") << bad;
  }
  EXPECT_EQ(registry_refusal(with_support({{"allowedOrigins", Value::array()}, {"baseUrl", "x"}})),
            "Origen fuera del registro aprobado");
  EXPECT_EQ(registry_refusal(with_support(entry("https://a.example", "https://a.example/"))),
            "Origen fuera del registro aprobado");
  EXPECT_EQ(
      registry_refusal(with_support({{"allowedOrigins", Value::array({"https://a.example"})}})),
      "Origen fuera del registro aprobado");
}

}  // namespace
}  // namespace zivora::support
