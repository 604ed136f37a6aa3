#pragma once
// A yes/no question to the person at the PC, defaulting to no: a question
// box when a display is available (zenity), else the controlling terminal,
// where only "s" (sí) answers yes. Without either the answer is no. Waits
// for the answer without a time limit.
#include <string>

namespace zivora::platform {

bool ask_yes_no(const std::string& title, const std::string& question);

}  // namespace zivora::platform
