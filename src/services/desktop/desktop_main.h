#pragma once
// The "desktop" service, what the table PC's shortcut starts: it makes sure
// the host and the table server run, opens the table page in the kiosk
// browser (or a set-up or administration page) and records the kiosk.
#include <string>

#include "services/desktop/reach_host.h"

namespace zivora::desktop {

// The page address's fragment that hands the window-control endpoint to the
// kiosk page: "&windowControl=" and the percent-encoded {"port", "key"}; empty
// when window-control.json is missing, unreadable or incomplete.
std::string window_control_fragment(const std::string& file_text);

// `recovery` settles an installation or an update cut off before it
// finished.
void main(const InstallationRecovery& recovery);

}  // namespace zivora::desktop
