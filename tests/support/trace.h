// Building expected traces for the recording fake.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace nemlo::test {

using Trace = std::vector<std::string>;

// Concatenates pieces of a trace.
inline Trace operator+(Trace a, const Trace& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One single-byte write per byte, each followed by `pause_ms` (0: none).
Trace bytewise(const std::string& hex_bytes, unsigned pause_ms);
// The serial link's paced write: every byte followed by 10 ms.
inline Trace paced(const std::string& hex_bytes) { return bytewise(hex_bytes, 10); }
// Repeats a piece n times.
Trace repeat(const Trace& piece, unsigned n);

// How many write calls a trace holds.
unsigned count_writes(const Trace& trace);
// The trace up to and including its k-th write call (0-based): what is left
// of an exchange whose k-th write fails.
Trace cut_after_write(const Trace& trace, unsigned k);

}  // namespace nemlo::test
