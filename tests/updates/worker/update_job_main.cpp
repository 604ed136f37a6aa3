// zivora_update_job PORT CONFIG JOB: the update worker's job, trusting the
// update source stand-in on PORT, with short waits; a process of its own so
// that a test can kill it half-way.
#include <iostream>
#include <string>

#include "services/update_worker/worker_job.h"
#include "shared/updates/update_profile.h"
#include "support/updates/standin_process.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 4) {
    std::cerr << "usage: zivora_update_job PORT CONFIG JOB" << std::endl;
    return 2;
  }
  zivora::updates::use_update_profile(
      zivora::testing::UpdateStandIn::profile(static_cast<std::uint16_t>(std::stoi(argv[1]))));
  zivora::update_worker::JobTimings timings;
  timings.host_lock = 2s;
  timings.installer = 30s;
  timings.stop = 10s;
  timings.host_check = {40, 1000ms, 100ms};
  try {
    zivora::update_worker::run_job(argv[2], argv[3], timings);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
