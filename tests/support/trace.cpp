#include "support/trace.h"

#include <sstream>

namespace nemlo::test {

Trace bytewise(const std::string& hex_bytes, unsigned pause_ms) {
    Trace t;
    std::istringstream in(hex_bytes);
    std::string byte;
    while (in >> byte) {
        t.push_back("write " + byte);
        if (pause_ms != 0) t.push_back("sleep " + std::to_string(pause_ms));
    }
    return t;
}

Trace repeat(const Trace& piece, unsigned n) {
    Trace t;
    for (unsigned i = 0; i < n; ++i) t = t + piece;
    return t;
}

namespace {
bool is_write(const std::string& line) { return line.rfind("write", 0) == 0; }
}  // namespace

unsigned count_writes(const Trace& trace) {
    unsigned n = 0;
    for (const auto& line : trace) n += is_write(line) ? 1u : 0u;
    return n;
}

Trace cut_after_write(const Trace& trace, unsigned k) {
    Trace cut;
    unsigned seen = 0;
    for (const auto& line : trace) {
        cut.push_back(line);
        if (is_write(line) && seen++ == k) break;
    }
    return cut;
}

}  // namespace nemlo::test
