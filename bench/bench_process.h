// What the benchmarks that run other programs share: starting one with its
// output in a file, and a free loopback port for a broker.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nemlo::bench {

// Starts argv[0] (a path) with standard input from /dev/null and standard
// output and error into `output`; -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

}  // namespace nemlo::bench
