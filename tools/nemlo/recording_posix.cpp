// The recording on POSIX: open(2) without O_TRUNC, flock(2) on a regular
// file, and the file calls under its rows (recording.cpp).
#include "recording.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "format.h"
#include "output.h"
#include "recording_file.h"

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

namespace recording_file {

long long position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

long long seek_end(int fd) { return ::lseek(fd, 0, SEEK_END); }

bool truncate_to(int fd, long long size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

long long write_some(int fd, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace recording_file

bool finish_recording(Recording& recording) {
    if (recording.fd < 0) return true;
    if (!recording.started && recording.created) (void)::unlink(recording.name.c_str());
    const bool ok = ::close(recording.fd) == 0 || errno == EINTR;
    recording.fd = -1;
    return ok;
}

}  // namespace nemlo::cli
