#include "standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nemlo::common {

StandardDescriptors ensure_standard_descriptors() noexcept {
    StandardDescriptors found;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        found.closed[fd] = true;
        // open() returns the lowest free number: this one, as the lower
        // ones are open by now.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            (void)::dup2(null, fd);
            (void)::close(null);
        }
    }
    const int flags = ::fcntl(1, F_GETFL);
    found.stdout_writable = !found.closed[1] && flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
    return found;
}

}  // namespace nemlo::common
