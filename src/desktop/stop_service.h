#pragma once
// The "stop" service: asks the running host to shut the table down in
// order and returns once the table server no longer answers and the host
// has released its lock, so that the program can be replaced or removed.
namespace zivora::desktop {

inline constexpr const char* kStopUnfinished =
    "La grabación no terminó de cerrar; vuelve a intentar antes de desinstalar";

void stop_main();

}  // namespace zivora::desktop
