// One operation's successful exchange as a test case, and the checks both
// families' trace tables run over every case.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "port/port.h"
#include "support/destinations.h"
#include "support/trace.h"

namespace nemlo::test {

using Call = std::function<std::int32_t(Port&, Destinations&)>;

struct OperationCase {
    const char* name;
    Call call;
    std::vector<std::vector<std::uint8_t>> replies;  // one per read, in order
    Trace trace;                                     // the exact trace of the successful exchange
    bool retries = false;                            // hello and measure over USB repeat a short exchange once
};

// Every case succeeds with exactly its trace, and PortLock is free after it.
void expect_successful_exchanges(const std::vector<OperationCase>& cases);

// Every write call of every case failing in turn: 0, the trace cut right
// after the failing write, nothing stored (a parameter read's destination
// cleared, a raw command's reply length still the wanted count), the lock
// free. For cases whose first failing write ends the exchange.
void expect_write_failures_end_exchanges(const std::vector<OperationCase>& cases);

}  // namespace nemlo::test
