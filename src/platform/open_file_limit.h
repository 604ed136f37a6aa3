#pragma once
// How many descriptors (files, sockets, pipes) the process may hold open.

namespace zivora::platform {

// Raises the soft limit on open descriptors to the hard limit. Systems keep
// the soft one low (1024) for old programs that watch descriptors with
// select(); this program does not, and its servers hold one descriptor per
// client. Children inherit the raised limit. A limit the system refuses to
// raise stays as it was.
void raise_open_file_limit();

}  // namespace zivora::platform
