// A hook into the poll() calls this test program makes, the backend's
// included (the program is linked with --wrap=poll): it lets a test act at
// the exact moment between a read's poll and its read() that no timing can
// hit reliably.
#pragma once

#include <functional>

namespace nemlo::test {

// `after_ready` runs once, right after the next poll of `fd` that reports it
// readable, before poll returns; `before_next` once at the start of the poll
// of `fd` after that. Both run on the polling thread.
void hook_next_poll(int fd, std::function<void()> after_ready, std::function<void()> before_next);
// Whether both have run; clears the hook.
bool poll_hook_done();

}  // namespace nemlo::test
