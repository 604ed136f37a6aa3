// Stands in for a table server that dies while it records: builds a Store on
// the given data folder, starts one session reading the given capture
// address, prints the session id and records until it is killed.
//
// Usage: sessions_store_host <dataDir> <capture address>
#include <chrono>
#include <iostream>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/json.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "uso: sessions_store_host <dataDir> <dirección de captura>\n";
    return 2;
  }
  const zivora::json::Value config = {
      {"dataDir", argv[1]}, {"tableId", "mesa-01"}, {"minimumFreeMB", 1}};
  zivora::sessions::Store store(config);
  store.set_capture_address([address = std::string(argv[2])] { return address; });
  const zivora::json::Value body = {{"externalInstallationId", "inst-1"},
                                    {"branchId", "sucursal-1"},
                                    {"pointId", "punto-1"},
                                    {"accountId", "cuenta-1"},
                                    {"occupancyId", "ocupacion-1"}};
  const zivora::json::Value view = store.start("mesa-01", body, "clave-1");
  std::cout << view.at("id").get<std::string>() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
