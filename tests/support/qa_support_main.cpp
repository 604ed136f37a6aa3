// The installed program with the support stand-in as its support endpoint:
// its profile names the stand-in's fixed loopback port and trusts only the
// test certificate authority made at build time. Built for the tests only;
// the delivered program carries neither profile nor anchor (e2e checks it).
#include <string>

#include "app/entry.h"
#include "qa_support_profile.h"
#include "shared/support/support_profile.h"

int main(int argc, char** argv) {
  const std::string origin = kSupportOrigin;
  zivora::support::use_profile(
      {{{"baseUrl", origin}, {"allowedOrigins", {origin}}}, std::string(kSupportAnchor)});
  return zivora::app::run_entry(argc, argv, ZIVORA_COMPILED);
}
