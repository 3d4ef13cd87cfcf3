// What a recording writes, on every platform: rows whole, and the header
// only where the file starts.
#include "recording.h"

#include <cerrno>

#include "recording_file.h"

namespace nemlo::cli {

bool write_row(const Recording& recording, const std::string& line) {
    const int fd = recording.fd;
    const long long begin = recording.regular ? recording_file::position(fd) : -1;
    const std::string row = line + "\n";
    std::size_t done = 0;
    while (done < row.size()) {
        const long long n = recording_file::write_some(fd, row.data() + done, row.size() - done);
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (begin >= 0) (void)recording_file::truncate_to(fd, begin);
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool start_recording(Recording& recording, const std::string& header) {
    recording.started = true;
    // A pipe or device starts with the header whatever came before.
    if (!recording.regular) return header.empty() || write_row(recording, header);
    if (!recording.append && !recording_file::truncate_to(recording.fd, 0)) return false;
    const long long end = recording_file::seek_end(recording.fd);
    if (end < 0) return false;
    return header.empty() || end != 0 || write_row(recording, header);
}

}  // namespace nemlo::cli
