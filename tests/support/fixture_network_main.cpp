// The installed program on a network of a test's own: its adapters are the
// JSON fixture that ZIVORA_TEST_ADAPTERS names (see fixture_adapters.h), in
// every service, the elevated side of the wired change included, which
// inherits the variable. Built for the tests only; the delivered program
// has no such entry.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/entry.h"
#include "support/fixture_adapters.h"

int main(int argc, char** argv) {
  const char* fixture = std::getenv("ZIVORA_TEST_ADAPTERS");
  if (fixture == nullptr || *fixture == '\0') {
    std::fprintf(stderr, "ZIVORA_TEST_ADAPTERS must name the adapter fixture\n");
    return 2;
  }
  zivora::platform::use_network_adapters(
      std::make_shared<zivora::testing::FixtureNetworkAdapters>(fixture));
  return zivora::app::run_entry(argc, argv, ZIVORA_COMPILED);
}
