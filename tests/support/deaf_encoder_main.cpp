// An encoder that will not end, as ffmpeg is once its input or its output
// hangs: the real ffmpeg with the segment recorder's arguments, deaf to the
// stop command (its standard input held open and never read) and to every
// signal but SIGKILL (blocked, which a program's own handlers do not undo,
// and which exec keeps). Any other run of ffmpeg through it (the camera
// capture, a clip's export) is the plain ffmpeg of the search path.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  bool recorder = false;
  for (int i = 1; i < argc; ++i)
    recorder = recorder || std::string_view(argv[i]) == "-segment_list";
  std::vector<char*> arguments{const_cast<char*>("ffmpeg")};
  if (recorder) {
    sigset_t deaf;
    sigemptyset(&deaf);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
      sigaddset(&deaf, signal_number);
    sigprocmask(SIG_BLOCK, &deaf, nullptr);
    // The pipe of the stop command stays open, so that writing to it
    // succeeds, and nobody reads it.
    if (dup(STDIN_FILENO) < 0) return 126;
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0) return 126;
    arguments.push_back(const_cast<char*>("-nostdin"));
  }
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  execvp("ffmpeg", arguments.data());
  std::perror("ffmpeg");
  return 127;
}
