// Windows: the C run-time's descriptors 0-2 are missing when a program
// starts without them (no console, a parent that passed no handles); each
// gap is filled with NUL so no file the tool opens later takes its number.
#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "standard_descriptors.h"

namespace nemlo::common {

StandardDescriptors ensure_standard_descriptors() noexcept {
    StandardDescriptors found;
    for (int fd = 0; fd <= 2; ++fd) {
        const std::intptr_t handle = ::_get_osfhandle(fd);
        if (handle != -1 && handle != -2) continue;
        found.closed[fd] = true;
        const int null = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null >= 0 && null != fd) {
            (void)::_dup2(null, fd);
            (void)::_close(null);
        }
    }
    found.stdout_writable = !found.closed[1];
    return found;
}

}  // namespace nemlo::common
