// A recording with -o FILE: the file is opened and locked before the port
// opens, so a second recorder of it fails before anything is sent, but it
// is emptied (or, with --append, added to) only once the sensor has
// answered; rows are written whole.
#pragma once

#include <string>

namespace nemlo::cli {

struct Recording {
    std::string name;  // as the user gave it
    int fd = -1;
    bool append = false;
    bool created = false;  // the file did not exist before
    bool started = false;  // the recording has begun: the file is the recording's
    // A regular file, which is locked, emptied and cut back to its last
    // whole row; a pipe, FIFO or device only takes the rows as they come.
    bool regular = true;
};

// Opens `path` for the recording without changing it and, a regular file,
// locks it; reports and returns false on failure. Opening a FIFO waits for
// its reader, as a shell's redirection does.
bool prepare_recording(Recording& recording, const std::string& path);
// The recording begins: the file's old content goes (or stays, to be added
// to), and a new or emptied file gets the header (none when empty).
bool start_recording(Recording& recording, const std::string& header);
// One row, whole: a row the file has no room for is taken back to where it
// began, so the file ends with the last complete row. errno on failure.
bool write_row(const Recording& recording, const std::string& line);
// Closes the recording; a file made for a recording that never started goes
// again. False when the last of it could not be written.
bool finish_recording(Recording& recording);

}  // namespace nemlo::cli
