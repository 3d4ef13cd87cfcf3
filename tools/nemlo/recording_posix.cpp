// The recording on POSIX: open(2) without O_TRUNC, flock(2) on a regular
// file, and the cut-back of a partial row with ftruncate(2).
#include "recording.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "format.h"
#include "output.h"

namespace nemlo::cli {

bool prepare_recording(Recording& recording, const std::string& path) {
    recording.name = path;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    recording.created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        report("cannot write to " + path + " (" + error_text(errno) + ")", Failure::kOutput);
        return false;
    }
    recording.fd = fd;
    struct stat st {};
    recording.regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!recording.regular) {
        // Nothing to lock or empty; a device node is not ours to remove.
        recording.created = false;
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        recording.created = false;  // not ours to remove: the other recorder made it
        (void)finish_recording(recording);
        report(error == EWOULDBLOCK ? "cannot record to " + path + ": another program is recording to it"
                                    : "cannot lock " + path + " (" + error_text(error) + ")",
               Failure::kOutput);
        return false;
    }
    return true;
}

bool write_row(const Recording& recording, const std::string& line) {
    const int fd = recording.fd;
    const off_t begin = recording.regular ? ::lseek(fd, 0, SEEK_CUR) : -1;
    const std::string row = line + "\n";
    std::size_t done = 0;
    while (done < row.size()) {
        const ssize_t n = ::write(fd, row.data() + done, row.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (begin >= 0 && ::ftruncate(fd, begin) == 0) (void)::lseek(fd, begin, SEEK_SET);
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
    if (!recording.append && ::ftruncate(recording.fd, 0) != 0) return false;
    const off_t end = ::lseek(recording.fd, 0, SEEK_END);
    if (end < 0) return false;
    return header.empty() || end != 0 || write_row(recording, header);
}

bool finish_recording(Recording& recording) {
    if (recording.fd < 0) return true;
    if (!recording.started && recording.created) (void)::unlink(recording.name.c_str());
    const bool ok = ::close(recording.fd) == 0 || errno == EINTR;
    recording.fd = -1;
    return ok;
}

}  // namespace nemlo::cli
