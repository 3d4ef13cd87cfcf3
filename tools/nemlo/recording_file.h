// The file calls under a recording, one set per platform
// (recording_posix.cpp, recording_win32.cpp); recording.cpp writes rows and
// headers with them.
#pragma once

#include <cstddef>

namespace nemlo::cli::recording_file {

// The descriptor's position, or -1.
long long position(int fd);
// Moves to the end; the new position, or -1.
long long seek_end(int fd);
// Cuts the file to `size` bytes and moves there; false (errno) on failure.
bool truncate_to(int fd, long long size);
// Writes what it can of `size` bytes: how many it wrote, 0 when the file
// took none, -1 with errno on failure.
long long write_some(int fd, const char* data, std::size_t size);

}  // namespace nemlo::cli::recording_file
