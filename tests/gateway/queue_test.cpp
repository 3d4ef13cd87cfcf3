// The durable queue: order, seq per sensor across restarts, the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "durable_queue.h"
#include "harness.h"
#include "payload.h"

namespace {

using nemlo::gateway::DurableQueue;

TEST(GatewayQueue, KeepsOrderAndSeqAcrossReopening) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    std::int64_t acknowledged_id = 0;
    {
        DurableQueue q(path, 100);
        EXPECT_EQ(q.push("a", "t1", 10).seq, 1);
        EXPECT_EQ(q.push("b", "t2", 20).seq, 1);
        const auto third = q.push("a", "t3", 30);
        EXPECT_EQ(third.seq, 2);
        acknowledged_id = q.after(0, 1).at(0).id;
        q.remove({acknowledged_id});
        EXPECT_EQ(q.size(), 2u);
    }
    DurableQueue q(path, 100);
    EXPECT_EQ(q.size(), 2u);
    const auto pending = q.after(0, 10);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].sensor, "b");
    EXPECT_EQ(pending[0].seq, 1);
    EXPECT_EQ(pending[0].time, "t2");
    EXPECT_EQ(pending[0].value, 20u);
    EXPECT_EQ(pending[1].sensor, "a");
    EXPECT_EQ(pending[1].seq, 2);
    EXPECT_GT(pending[0].id, acknowledged_id);
    EXPECT_EQ(q.after(pending[0].id, 10).size(), 1u);
    // Acknowledged and removed values still count: seq goes on.
    q.remove({pending[0].id, pending[1].id, 12345});
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.push("a", "t4", 40).seq, 3);
    EXPECT_EQ(q.last_seq("a"), 3);
    EXPECT_EQ(q.last_seq("nobody"), 0);
}

TEST(GatewayQueue, DropsTheOldestAtTheBoundAndCountsThem) {
    const nemlo::gateway_test::TempDir dir;
    DurableQueue q(dir.file("q.db"), 3);
    for (int i = 0; i < 5; ++i) q.push("a", "t", static_cast<std::uint32_t>(i));
    q.push("b", "t", 99);
    EXPECT_EQ(q.size(), 3u);
    const auto left = q.after(0, 10);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].seq, 4);
    EXPECT_EQ(left[1].seq, 5);
    EXPECT_EQ(left[2].sensor, "b");
    const auto dropped = q.take_dropped();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped.at("a"), 3u);
    EXPECT_TRUE(q.take_dropped().empty());
}

TEST(GatewayQueue, RefusesAPathItCannotOpen) {
    EXPECT_THROW(DurableQueue("/nonexistent-dir/q.db", 10), std::runtime_error);
}

TEST(GatewayPayload, ValueInfoAndStatusAreExactJson) {
    using namespace nemlo::gateway;
    EXPECT_EQ(value_payload("tank1", 7, "2026-01-02T03:04:05.000006Z", 4660),
              R"({"sensor":"tank1","seq":7,"time":"2026-01-02T03:04:05.000006Z","value":4660})");
    const HelloRecord hello{0x4E, 0x01, 0x0102, 0x3039, 0x0010};
    EXPECT_EQ(info_payload("t", "/dev/ttyS0", 1, hello, "T"),
              R"({"sensor":"t","port":"/dev/ttyS0","address":1,"hello":"4e01020139301000","byte0":78,"byte1":1,)"
              R"("word0":258,"word1":12345,"word2":16,"time":"T"})");
    EXPECT_EQ(status_payload("t", "silent", "no \"answer\"", "T"),
              R"({"sensor":"t","state":"silent","reason":"no \"answer\"","time":"T"})");
    EXPECT_EQ(status_payload("t", "dropped", "r", "T", 5),
              R"({"sensor":"t","state":"dropped","reason":"r","time":"T","dropped":5})");
    EXPECT_EQ(iso_time(SystemClock::time_point(std::chrono::microseconds(1700000000123456))),
              "2023-11-14T22:13:20.123456Z");
    EXPECT_EQ(json_string("a\\b\n\x01"), R"("a\\b\n\u0001")");
}

}  // namespace
