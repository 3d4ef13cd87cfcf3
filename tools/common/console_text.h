// Text for the standard streams, UTF-8 in every tool. On a Windows console
// it goes as UTF-16 through the console's own call, which shows every
// character whatever the console's code page and whatever the C run-time's
// text mode would make of the bytes (Wine's msvcrt turns a console stream's
// bytes into characters of the ANSI code page: "données" came out as
// "donnÃ©es"). A file or a pipe gets the bytes as given, through the
// stream, as on POSIX.
#pragma once

#include <cstdio>
#include <string_view>

namespace nemlo::common {

// True when all of `text` went out; errno tells why not.
#ifdef _WIN32
bool put_text(std::FILE* stream, std::string_view text);
#else
inline bool put_text(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}
#endif

}  // namespace nemlo::common
