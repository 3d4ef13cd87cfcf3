#include "probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "format.h"

namespace nemlo::cli {

std::string open_failure_reason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : error_text(errno);
    if (!S_ISCHR(st.st_mode)) return "not a serial port";
    // Opened as the library opens it, but never kept: the descriptor goes
    // as soon as it has answered.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return "permission denied";
        // A terminal another program holds with TIOCEXCL refuses a second open.
        if (errno == EBUSY) return "in use by another program";
        return error_text(errno);
    }
    std::string reason = "cannot be set up as a serial port";
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        reason = errno == EWOULDBLOCK ? "in use by another program" : error_text(errno);
    } else if (::isatty(fd) == 0) {
        reason = "not a serial port";
    }
    ::close(fd);
    return reason;
}

}  // namespace nemlo::cli
