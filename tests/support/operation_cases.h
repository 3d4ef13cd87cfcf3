// One operation's successful exchange as a test case, and the checks both
// families' trace tables run over every case.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "port/port.h"
#include "support/destinations.h"
#include "support/recording_port.h"
#include "support/trace.h"

namespace nemlo::test {

using Call = std::function<std::int32_t(Port&, Destinations&)>;

// What a failed exchange leaves in the destinations.
enum class AfterFailure {
    kUntouched,          // every destination as it was
    kParameterCleared,   // a 32-bit parameter read: its destination cleared before the exchange
    kReplyLengthWanted,  // the raw command: the reply buffer may hold bytes, the length is the count asked for
};

struct OperationCase {
    const char* name;
    Call call;
    std::vector<std::vector<std::uint8_t>> replies;  // one per read, in order
    Trace trace;                                     // the exact trace of the successful exchange
    bool retries = false;                            // hello and measure over USB repeat a short exchange once
    AfterFailure after_failure = AfterFailure::kUntouched;
    std::uint32_t reply_length = 0;                  // kReplyLengthWanted: the count the call asks for
};

// The three ways a reply read can fail.
enum class ReadFault {
    kOneByteShort,  // the reply stops one byte early
    kCallFails,     // the read call fails, with the whole reply
    kSilence,       // nothing arrives
};
inline constexpr ReadFault kReadFaults[] = {ReadFault::kOneByteShort, ReadFault::kCallFails, ReadFault::kSilence};
const char* describe(ReadFault fault);

// Scripts the case's replies, the one at `failing` spoiled by `fault`.
void script_failed_read(RecordingPort& port, const OperationCase& c, std::size_t failing, ReadFault fault);

// The destinations after a failed exchange are what the case's
// after_failure says.
void expect_left_after_failure(const OperationCase& c, const Destinations& d);

// Every case succeeds with exactly its trace, and PortLock is free after it.
void expect_successful_exchanges(const std::vector<OperationCase>& cases);

// Every write call of every case failing in turn: 0, the trace cut right
// after the failing write, nothing stored (a parameter read's destination
// cleared, a raw command's reply length still the wanted count), the lock
// free. For cases whose first failing write ends the exchange.
void expect_write_failures_end_exchanges(const std::vector<OperationCase>& cases);

}  // namespace nemlo::test
