// Arguments and console text as UTF-8. Windows hands a program its
// arguments in the ANSI code page, which cannot hold every name; there they
// are taken again from the wide command line, and the console is set to
// show and read UTF-8. Elsewhere the arguments already are the bytes given.
#pragma once

namespace nemlo::cli {

#ifdef _WIN32
void use_utf8_console(int& argc, char**& argv);
#else
inline void use_utf8_console(int&, char**&) {}
#endif

}  // namespace nemlo::cli
