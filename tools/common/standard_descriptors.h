// Descriptors 0, 1 and 2 as a tool finds them. A tool started with one of
// them closed (`nemlo PORT hello >&-`) would get that number for the next
// file it opens, the serial port say, and write its results into the line.
// So before anything else each tool fills the gaps with /dev/null and
// remembers which were missing.
#pragma once

namespace nemlo::common {

struct StandardDescriptors {
    // The descriptor was closed at the start (now /dev/null).
    bool closed[3] = {false, false, false};
    // stdout can take the results: it was open, and not for reading only.
    bool stdout_writable = true;
};

// Fills closed descriptors 0-2 with /dev/null (stdin for reading, the others
// for writing). Returns what it found. Async-signal-safe calls only.
StandardDescriptors ensure_standard_descriptors() noexcept;

}  // namespace nemlo::common
