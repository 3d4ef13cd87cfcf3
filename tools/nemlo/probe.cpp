#include "probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "format.h"

namespace nemlo::cli {
namespace {

bool user_in_group(gid_t gid) {
    if (::getegid() == gid) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // The second call may fail if the group set grew in between; -1 then counts as not a member.
    const int got = ::getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::string group_name(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g != nullptr && g->gr_name != nullptr ? g->gr_name : std::to_string(gid);
}

}  // namespace

std::string permission_advice(const std::string& group, bool group_rw, bool in_group) {
    if (!group_rw) return {};
    // Already a member: the session predates joining.
    if (in_group) return " (log in again to use group " + group + ")";
    return " (add yourself to group " + group + ": sudo usermod -aG " + group + " $USER, then log in again)";
}

std::string serial_port_name(const std::string& given) { return given; }

std::string open_failure_reason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : error_text(errno);
    if (!S_ISCHR(st.st_mode)) return "not a serial port";
    // Opened as the library opens it, but never kept: the descriptor goes
    // as soon as it has answered.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            // Both bits are needed: mode 0660 passes, while 0640 leaves only the read bit and so
            // yields no advice.
            const bool group_rw = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
            return "permission denied" + permission_advice(group_name(st.st_gid), group_rw, user_in_group(st.st_gid));
        }
        // A terminal another program holds with TIOCEXCL refuses a second open.
        if (errno == EBUSY) return "in use by another program";
        return error_text(errno);
    }
    // Kept only if the lock and terminal checks both succeed, so a path that opens normally also
    // gets this text.
    std::string reason = "cannot be set up as a serial port";
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another open of the device holds a conflicting lock; LOCK_NB reports
        // that instead of waiting.
        reason = errno == EWOULDBLOCK ? "in use by another program" : error_text(errno);
    } else if (::isatty(fd) == 0) {
        reason = "not a serial port";
    }
    ::close(fd);
    return reason;
}

}  // namespace nemlo::cli
