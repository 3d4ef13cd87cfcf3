#include "console_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "wide_text_win32.h"

namespace nemlo::common {
namespace {

// The console's own call takes at most this many UTF-16 units at a time.
constexpr std::size_t kConsoleChunk = 8192;

// The console behind `stream`, or nullptr for a file, a pipe or NUL. The
// standard streams keep what they are for the whole run: asked once each.
HANDLE console_of(std::FILE* stream) {
    const int fd = _fileno(stream);
    static int known[3] = {-1, -1, -1};
    if (fd >= 0 && fd < 3 && known[fd] == 0) return nullptr;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    const bool console = fd >= 0 && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
    if (fd >= 0 && fd < 3) known[fd] = console ? 1 : 0;
    return console ? handle : nullptr;
}

}  // namespace

bool put_text(std::FILE* stream, std::string_view text) {
    const HANDLE console = console_of(stream);
    if (console == nullptr) return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    // What the stream still holds goes first.
    if (std::fflush(stream) != 0) return false;
    // Bytes that are not UTF-8 show as U+FFFD.
    const std::wstring wide = wide_text(std::string(text));
    std::size_t done = 0;
    while (done < wide.size()) {
        std::size_t chunk = std::min(wide.size() - done, kConsoleChunk);
        // A surrogate pair stays in one call.
        if (done + chunk < wide.size() && chunk > 1 && IS_HIGH_SURROGATE(wide[done + chunk - 1])) --chunk;
        DWORD written = 0;
        if (::WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(chunk), &written, nullptr) == 0 ||
            written == 0) {
            errno = EIO;
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace nemlo::common
