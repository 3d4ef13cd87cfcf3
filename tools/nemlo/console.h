// Arguments and console text as UTF-8. Windows hands a program its
// arguments in the ANSI code page, which cannot hold every name; there they
// are taken again from the wide command line, and the console is set to
// show and read UTF-8. Elsewhere the arguments already are the bytes given.
#pragma once

#include <cstdlib>
#include <cstring>

namespace nemlo::cli {

#ifdef _WIN32
void use_utf8_console(int& argc, char**& argv);
#else
inline void use_utf8_console(int&, char**&) {}
#endif

// Whether the console on stderr takes escape sequences; on Windows they are
// asked for (Windows 10 and later), elsewhere a terminal takes them.
#ifdef _WIN32
bool stderr_takes_escapes();
#else
inline bool stderr_takes_escapes() { return true; }
#endif

// Whether the terminal on stderr can redraw a line in place (a carriage
// return, then erase to its end): not with TERM=dumb, and on Windows only a
// console that takes escape sequences.
inline bool stderr_redraws_lines() {
    const char* term = std::getenv("TERM");
    return (term == nullptr || std::strcmp(term, "dumb") != 0) && stderr_takes_escapes();
}

}  // namespace nemlo::cli
