// zivora_unseal FILE: prints the opened text of a sealed file
// {"encrypted": ...} of this account; exit status 1 for anything else. A
// tool of the tests and benchmarks, never installed.
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/json.h"
#include "contract/identity/protect.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zivora_unseal FILE\n";
    return 2;
  }
  try {
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) throw std::runtime_error("cannot read the file");
    std::ostringstream text;
    text << file.rdbuf();
    const zivora::json::Value sealed = zivora::json::parse_strict(text.str());
    const auto found = sealed.find("encrypted");
    if (!sealed.is_object() || found == sealed.end() || !found->is_string()) {
      throw std::runtime_error("not a sealed file");
    }
    std::cout << zivora::identity::protect(found->get<std::string>(), true) << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "zivora_unseal: " << error.what() << '\n';
    return 1;
  }
}
