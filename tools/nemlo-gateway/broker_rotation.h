// Which broker node the next connection attempt goes to, and how long to
// wait before it.
//
// The nodes are tried in their configured order, one after another. A
// connection that was up and is lost moves to the next node (its node may
// be the one that went), after the shortest back-off. A failed attempt
// moves on too; once every node has failed in a row, the back-off doubles,
// up to its longest, as it does for a single broker. With one node this is
// the back-off alone: 1, 2, 4, 8, 8 ... s.
//
// Pure: it keeps no clock and never sleeps; the caller waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "config.h"

namespace nemlo::gateway {

class BrokerRotation {
public:
    BrokerRotation(std::vector<BrokerNode> nodes, std::chrono::milliseconds shortest,
                   std::chrono::milliseconds longest);

    // The node of the next attempt.
    const BrokerNode& current() const { return nodes_[index_]; }
    std::size_t index() const { return index_; }
    // After an attempt on current(): whether its connection came up. Moves
    // to the next node and returns the wait before trying it.
    std::chrono::milliseconds after_attempt(bool came_up);

private:
    std::vector<BrokerNode> nodes_;
    std::chrono::milliseconds shortest_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds backoff_;
    std::size_t index_ = 0;
    std::size_t failed_in_a_row_ = 0;
};

}  // namespace nemlo::gateway
