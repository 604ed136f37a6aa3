// A function of a higher floor defined by its qualified name.
#include "app/entry.h"

std::string zivora::app::default_service(const std::string&, bool) { return {}; }
