#include "broker_rotation.h"

#include <algorithm>
#include <stdexcept>

namespace nemlo::gateway {

BrokerRotation::BrokerRotation(std::vector<BrokerNode> nodes, std::chrono::milliseconds shortest,
                               std::chrono::milliseconds longest)
    : nodes_(std::move(nodes)), shortest_(shortest), longest_(std::max(shortest, longest)), backoff_(shortest) {
    if (nodes_.empty()) throw std::invalid_argument("no broker to connect to");
}

std::chrono::milliseconds BrokerRotation::after_attempt(bool came_up) {
    index_ = (index_ + 1) % nodes_.size();
    if (came_up) {
        failed_in_a_row_ = 0;
        backoff_ = shortest_;
        return backoff_;
    }
    const std::chrono::milliseconds wait = backoff_;
    if (++failed_in_a_row_ % nodes_.size() == 0) backoff_ = std::min(backoff_ * 2, longest_);
    return wait;
}

}  // namespace nemlo::gateway
