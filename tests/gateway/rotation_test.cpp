// The order in which the gateway tries a cluster's nodes, and the waits
// between its attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker_rotation.h"

namespace {

using nemlo::gateway::BrokerNode;
using nemlo::gateway::BrokerRotation;
using std::chrono::milliseconds;

struct Attempt {
    bool came_up;
    std::size_t then_node;  // the node of the next attempt
    long wait_ms;           // the wait before it
};

struct Case {
    const char* what;
    std::size_t nodes;
    std::vector<Attempt> attempts;
};

TEST(BrokerRotation, TriesTheNodesInTurnWithTheBackOffOfOneBroker) {
    const Case cases[] = {
        {"one broker down: the back-off doubles up to its longest",
         1,
         {{false, 0, 1000}, {false, 0, 2000}, {false, 0, 4000}, {false, 0, 8000}, {false, 0, 8000}}},
        {"one broker that comes back: the back-off starts again",
         1,
         {{false, 0, 1000}, {false, 0, 2000}, {true, 0, 1000}, {false, 0, 1000}, {false, 0, 2000}}},
        {"a lost node: the next one, after the shortest wait",
         3,
         {{true, 1, 1000}, {true, 2, 1000}, {true, 0, 1000}}},
        {"every node down: the back-off doubles once per round",
         3,
         {{false, 1, 1000},
          {false, 2, 1000},
          {false, 0, 1000},
          {false, 1, 2000},
          {false, 2, 2000},
          {false, 0, 2000},
          {false, 1, 4000},
          {false, 2, 4000},
          {false, 0, 4000},
          {false, 1, 8000},
          {false, 2, 8000},
          {false, 0, 8000},
          {false, 1, 8000}}},
        {"the node that went, then a dead one, then one that takes it",
         3,
         {{true, 1, 1000}, {false, 2, 1000}, {true, 0, 1000}, {false, 1, 1000}}},
        {"a connection after a long outage: the whole back-off again",
         2,
         {{false, 1, 1000}, {false, 0, 1000}, {false, 1, 2000}, {false, 0, 2000}, {true, 1, 1000}, {false, 0, 1000},
          {false, 1, 1000}, {false, 0, 2000}}},
    };
    for (const Case& c : cases) {
        std::vector<BrokerNode> nodes;
        for (std::size_t i = 0; i < c.nodes; ++i) nodes.push_back({"n" + std::to_string(i), 1883});
        BrokerRotation rotation(nodes, milliseconds(1000), milliseconds(8000));
        EXPECT_EQ(rotation.current().host, "n0") << c.what;
        for (std::size_t i = 0; i < c.attempts.size(); ++i) {
            const Attempt& a = c.attempts[i];
            const milliseconds wait = rotation.after_attempt(a.came_up);
            EXPECT_EQ(wait.count(), a.wait_ms) << c.what << ", attempt " << i + 1;
            EXPECT_EQ(rotation.index(), a.then_node) << c.what << ", attempt " << i + 1;
            EXPECT_EQ(rotation.current().host, "n" + std::to_string(a.then_node)) << c.what;
        }
    }
}

TEST(BrokerRotation, RefusesAnEmptyList) {
    EXPECT_THROW(BrokerRotation({}, milliseconds(1000), milliseconds(8000)), std::invalid_argument);
}

}  // namespace
