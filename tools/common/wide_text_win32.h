// UTF-8 and the wide strings of Windows' own calls: the tools keep every
// text as UTF-8, and cross into UTF-16 only where they call the system.
#pragma once

#include <string>

namespace nemlo::common {

// Invalid UTF-8 comes out as U+FFFD, as the system converts it.
std::wstring wide_text(const std::string& utf8);
std::string utf8_text(const std::wstring& wide);

}  // namespace nemlo::common
