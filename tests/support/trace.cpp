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

}  // namespace nemlo::test
