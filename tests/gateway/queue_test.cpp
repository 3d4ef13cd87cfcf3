// The durable queue: order, seq per sensor across restarts, the bound.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "durable_queue.h"
#include "harness.h"
#include "intake.h"
#include "payload.h"
#include "sqlite_heap.h"

namespace {

// SQLite's heap as the gateway's, installed before main(), before SQLite
// starts: every test of this program allocates through it.
const bool g_heap_installed = nemlo::gateway::install_sqlite_heap();

using nemlo::gateway::DurableQueue;
using nemlo::gateway::NewValue;

// Drives DurableQueue through real files in a fresh temporary directory for each test, then checks
// the exact text the payload functions produce. Values go in by push, singly or as a batch, are
// read back with after in id order, and leave by remove or by the bound. Losses and file trouble
// are not thrown at the pusher: they are collected until take_dropped or take_fault fetches them.
// Several tests close a queue at the end of an inner block before opening the same path again,
// because a path admits one open queue at a time.
TEST(GatewayQueue, KeepsOrderAndSeqAcrossReopening) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    // Declared outside the block so that it outlives the first queue and can be compared with ids
    // read after reopening.
    std::int64_t acknowledged_id = 0;
    {
        DurableQueue q(path, 100);
        EXPECT_EQ(q.push("a", "t1", 10).seq, 1);
        EXPECT_EQ(q.push("b", "t2", 20).seq, 1);
        const auto third = q.push("a", "t3", 30);
        EXPECT_EQ(third.seq, 2);
        // after(id, n) returns at most n values whose id is greater than the given one, oldest
        // first, so this is the id of a's first value.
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
    // Ids keep rising across the reopening, so a reader's last seen id stays a valid place to go
    // on from.
    EXPECT_GT(pending[0].id, acknowledged_id);
    EXPECT_EQ(q.after(pending[0].id, 10).size(), 1u);
    // Acknowledged and removed values still count: seq goes on.
    q.remove({pending[0].id, pending[1].id, 12345});
    // The id 12345 belongs to neither waiting value; removing it along with the real ones does no
    // harm.
    EXPECT_EQ(q.size(), 0u);
    // The queue is empty here, so the next seq cannot come from the stored values: a was given 1
    // and 2, hence 3. A sensor that never pushed has last seq 0.
    EXPECT_EQ(q.push("a", "t4", 40).seq, 3);
    EXPECT_EQ(q.last_seq("a"), 3);
    EXPECT_EQ(q.last_seq("nobody"), 0);
}

TEST(GatewayQueue, DropsTheOldestAtTheBoundAndCountsThem) {
    const nemlo::gateway_test::TempDir dir;
    DurableQueue q(dir.file("q.db"), 3);
    // Six values meet a bound of 3 that all sensors share. a gets seq 1 to 5 and b gets 1, so the
    // three oldest, a's 1 to 3, go and a's 4 and 5 stay with b's value. The push for b therefore
    // costs a one.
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
    // Taking the counts also clears them, so no drop is reported twice.
    EXPECT_TRUE(q.take_dropped().empty());
}

TEST(GatewayQueue, ABatchIsStoredInOrderUnderConsecutiveSeqs) {
    const nemlo::gateway_test::TempDir dir;
    DurableQueue q(dir.file("q.db"), 100);
    q.push("a", "t0", 0);
    // Seq is counted per sensor within the batch: a already has 1, so its two values get 2 and 3
    // while b starts at 1. Ids follow the order of the batch whatever the sensor.
    const auto stored = q.push(std::vector<NewValue>{{"a", "t1", 1}, {"b", "t2", 2}, {"a", "t3", 3}});
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].seq, 2);
    EXPECT_EQ(stored[1].seq, 1);
    EXPECT_EQ(stored[2].seq, 3);
    EXPECT_LT(stored[0].id, stored[1].id);
    EXPECT_LT(stored[1].id, stored[2].id);
    EXPECT_EQ(q.size(), 4u);
    EXPECT_EQ(q.after(stored[0].id, 10).size(), 2u);
}

// A second gateway on the same queue file is refused, by name.
TEST(GatewayQueue, IsLockedAgainstASecondGateway) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    {
        DurableQueue first(path, 10);
        // Caught by hand because the message matters as well as the throw. Both queues live in
        // this process, so the pid named is its own, and the lock must hold within one process
        // too.
        try {
            DurableQueue second(path, 10);
            ADD_FAILURE() << "a second queue on " << path << " opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("in use by another gateway (pid " + std::to_string(::getpid()) + ")"),
                      std::string::npos)
                << e.what();
        }
    }
    // Released with the first.
    EXPECT_NO_THROW(DurableQueue(path, 10));
}

// A full disk: values that cannot be stored are counted per sensor and the
// reason names the file; once there is room again storing goes on. A value
// not stored still took its seq, so the gap before the next stored one is
// exactly the values lost (a subscriber can tell), and no seq is doubled.
TEST(GatewayQueue, AFullDiskDropsAndReportsValuesAndRecovers) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    DurableQueue q(path, 1000000);
    q.limit_pages(8);
    std::uint64_t stored = 0, lost = 0;
    std::int64_t last = 0, lost_a = 0, gaps = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto v = q.push(i % 2 ? "a" : "b", std::string(200, 't'), static_cast<std::uint32_t>(i));
        if (v.id == 0) {
            ++lost;
            lost_a += v.sensor == "a";
        } else {
            ++stored;
            if (v.sensor == "a") {
                EXPECT_EQ(v.seq, last + 1 + lost_a);
                gaps += lost_a > 0;
                last = v.seq;
                lost_a = 0;
            }
        }
    }
    ASSERT_GT(lost, 0u);
    EXPECT_EQ(q.size(), stored);
    const auto fault = q.take_fault();
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->reason.find("full"), std::string::npos) << fault->reason;
    EXPECT_NE(fault->reason.find(path), std::string::npos) << fault->reason;
    EXPECT_EQ(fault->unstored.at("a") + fault->unstored.at("b"), lost);
    EXPECT_FALSE(q.take_fault());
    q.limit_pages(1000000);
    const auto after = q.push("a", "t", 1);
    EXPECT_NE(after.id, 0);
    EXPECT_EQ(after.seq, last + 1 + lost_a);
    EXPECT_EQ(q.last_seq("a"), after.seq);
    EXPECT_FALSE(q.take_fault());
    ::testing::Test::RecordProperty("gaps", static_cast<int>(gaps + (lost_a > 0)));
}

// The queue bounded in bytes: its oldest values go (counted as dropped)
// while its pages in use are more; the newest stay, in order.
TEST(GatewayQueue, ABoundInBytesDropsTheOldest) {
    const nemlo::gateway_test::TempDir dir;
    DurableQueue q(dir.file("q.db"), 1000000);
    constexpr std::uint64_t kBound = 256 << 10;
    q.set_byte_bounds(kBound, 0);
    for (int i = 0; i < 200; ++i) {
        std::vector<NewValue> batch;
        for (int k = 0; k < 25; ++k) batch.push_back({"a", std::string(100, 't'), static_cast<std::uint32_t>(i)});
        q.push(batch);
    }
    EXPECT_LE(q.bytes(), kBound);
    const std::uint64_t kept = q.size();
    ASSERT_GT(kept, 100u);
    ASSERT_LT(kept, 5000u);
    EXPECT_EQ(q.take_dropped().at("a"), 5000u - kept);
    const auto pending = q.after(0, 10000);
    ASSERT_EQ(pending.size(), kept);
    EXPECT_EQ(pending.back().seq, 5000);
    EXPECT_EQ(pending.front().seq, static_cast<std::int64_t>(5000 - kept + 1));
}

// A disk with less free space than the reserve: the queue grows no more
// (its oldest make room, so removals still find room), the fault says so,
// and once there is room it grows again.
TEST(GatewayQueue, BelowTheDisksReserveTheQueueGrowsNoMore) {
    const nemlo::gateway_test::TempDir dir;
    DurableQueue q(dir.file("q.db"), 1000000);
    std::uint64_t free_bytes = 1ull << 30;
    q.set_byte_bounds(0, 64ull << 20);
    q.set_free_space_probe([&] { return free_bytes; });
    const auto push = [&](int n) {
        while (n > 0) {
            std::vector<NewValue> batch;
            for (; n > 0 && batch.size() < 50; --n) batch.push_back({"a", std::string(100, 't'), 1});
            q.push(batch);
        }
    };
    push(2000);
    EXPECT_FALSE(q.take_fault());
    free_bytes = 10ull << 20;
    q.set_free_space_probe([&] { return free_bytes; });  // looked at now
    push(1);                                             // one commit: the queue holds what it has
    const std::uint64_t held = q.bytes();
    const auto fault = q.take_fault();
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->reason.find("10 MiB free, less than the 64 MiB it keeps free"), std::string::npos)
        << fault->reason;
    q.take_dropped();
    push(3000);
    EXPECT_LE(q.bytes(), held);
    EXPECT_GT(q.take_dropped().at("a"), 2000u);
    EXPECT_EQ(q.last_seq("a"), 5001);
    free_bytes = 1ull << 30;
    q.set_free_space_probe([&] { return free_bytes; });
    push(3000);
    EXPECT_GT(q.bytes(), held);
    EXPECT_TRUE(q.take_dropped().empty());
    const auto again = q.take_fault();
    ASSERT_TRUE(again);
    EXPECT_NE(again->reason.find("has room again"), std::string::npos) << again->reason;
}

// A new queue file has 1 KiB pages (a commit writes the pages it touches
// whole): the page size as the file's header gives it, big-endian at 16.
TEST(GatewayQueue, ANewFileHasSmallPages) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    {
        DurableQueue q(path, 100);
        q.push("a", "t", 1);
    }
    const std::string header = nemlo::gateway_test::read_file(path).substr(0, 100);
    ASSERT_EQ(header.size(), 100u);
    EXPECT_EQ(header.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ((static_cast<unsigned char>(header[16]) << 8) | static_cast<unsigned char>(header[17]), 1024);
}

// A damaged file found at start is set aside under a name that says so and
// a new queue, with a new epoch, takes its place.
TEST(GatewayQueue, ADamagedFileIsSetAsideAndANewEpochBegins) {
    struct Damage {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const auto write_at = [](const std::string& path, long offset, const std::string& bytes) {
        // Opening for both reading and writing keeps the contents; with out alone the file would
        // be emptied and the damage would not be the one intended.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    const Damage damages[] = {
        {"garbage header", [&](const std::string& p) { write_at(p, 0, std::string(100, '\x5a')); }},
        {"zeroed pages", [&](const std::string& p) { write_at(p, 4096, std::string(3 * 4096, '\0')); }},
        {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 3); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        const nemlo::gateway_test::TempDir dir;
        const std::string path = dir.file("q.db");
        std::int64_t old_epoch = 0;
        {
            DurableQueue q(path, 100000);
            old_epoch = q.epoch();
            // The times alone come to 3000 * 40 = 120000 bytes, well beyond the 16384 where the
            // zeroed range ends. The block then closes the queue, so the damage is done to a file
            // nobody has open.
            std::vector<NewValue> values(3000, NewValue{"a", std::string(40, 't'), 7});
            q.push(values);
        }
        d.apply(path);
        std::unique_ptr<DurableQueue> q;
        ASSERT_NO_THROW(q = std::make_unique<DurableQueue>(path, 100000));
        EXPECT_NE(q->epoch(), old_epoch);
        EXPECT_NE(q->epoch(), 0);
        // Seq starts at 1 again, so a seq alone no longer identifies a value of this sensor; the
        // changed epoch tells the two runs apart.
        EXPECT_EQ(q->push("a", "t", 1).seq, 1);
        const auto fault = q->take_fault();
        ASSERT_TRUE(fault);
        EXPECT_NE(fault->reason.find(path + ".damaged-"), std::string::npos) << fault->reason;
        EXPECT_NE(fault->reason.find("new queue"), std::string::npos) << fault->reason;
        bool kept = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            // rfind with position 0 matches only at the start of the name, so whatever follows the
            // prefix is left open.
            kept = kept || entry.path().filename().string().rfind("q.db.damaged-", 0) == 0;
        }
        EXPECT_TRUE(kept);
    }
}

// A queue file deleted under the running gateway is written anew from the
// open database: same epoch, the values waiting, seq going on.
TEST(GatewayQueue, ADeletedQueueIsWrittenAnewWithItsValues) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    std::int64_t epoch = 0;
    {
        DurableQueue q(path, 1000);
        epoch = q.epoch();
        for (int i = 0; i < 5; ++i) q.push("a", "t", static_cast<std::uint32_t>(i));
        // Unlinking removes only the name; the open database still reaches its data, and that is
        // what the new file is written from.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ::unlink((path + "-wal").c_str());
        ::unlink((path + "-shm").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Five values were given seq 1 to 5 before the deletion, so this push gets 6 and is itself
        // kept.
        EXPECT_EQ(q.push("a", "t", 5).seq, 6);
        const auto fault = q.take_fault();
        ASSERT_TRUE(fault);
        EXPECT_NE(fault->reason.find("was deleted; wrote it anew"), std::string::npos) << fault->reason;
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    // Opening the path afresh shows that the rewritten file is complete on its own: five values
    // from before the deletion and one after.
    DurableQueue again(path, 1000);
    EXPECT_EQ(again.epoch(), epoch);
    EXPECT_EQ(again.size(), 6u);
    EXPECT_EQ(again.last_seq("a"), 6);
}

// A removal waits for the next push's commit: a crash before it (the
// process ends without closing the queue) sends the removed values again,
// byte for byte, and loses nothing pushed; one after it keeps them removed.
TEST(GatewayQueue, RemovalsGoWithTheNextPushAndACrashOnlyRepeatsThem) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    struct Case {
        const char* name;
        bool push_after_removal;
        std::vector<std::int64_t> left;  // seqs of "a" found after the crash
    };
    for (const Case& c : std::vector<Case>{{"crash before the next push", false, {1, 2, 3, 4}},
                                           {"crash after the next push", true, {3, 4, 5}}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto* q = new DurableQueue(path, 100);  // never closed
            bool ok = q->push({{"a", "t1", 1}, {"a", "t2", 2}, {"a", "t3", 3}, {"a", "t4", 4}}).at(3).id > 0;
            const auto first = q->after(0, 2);
            q->remove({first.at(0).id, first.at(1).id});
            // Gone at once for the publisher, though still in the file.
            ok = ok && q->size() == 2 && q->after(0, 10).size() == 2 && q->after(0, 10).at(0).seq == 3;
            if (c.push_after_removal) ok = ok && q->push("a", "t5", 5).seq == 5;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        DurableQueue q(path, 100);
        std::vector<std::int64_t> seqs;
        for (const auto& v : q.after(0, 10)) {
            seqs.push_back(v.seq);
            EXPECT_EQ(v.time, "t" + std::to_string(v.seq));
            EXPECT_EQ(v.value, static_cast<std::uint32_t>(v.seq));
        }
        EXPECT_EQ(seqs, c.left);
        EXPECT_EQ(q.size(), c.left.size());
        EXPECT_EQ(q.push("a", "t", 9).seq, c.push_after_removal ? 6 : 5);
    }
}

// The publisher reads on from the last id it sent: ids go on upwards when
// the queue runs empty and when a deleted file is written anew.
TEST(GatewayQueue, IdsNeverGoBackWhileOpen) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    DurableQueue q(path, 100);
    const auto first = q.push({{"a", "t", 1}, {"a", "t", 2}});
    q.remove({first[0].id, first[1].id});
    const auto second = q.push("a", "t", 3);
    EXPECT_GT(second.id, first[1].id);
    q.remove({second.id});
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto third = q.push("a", "t", 4);
    EXPECT_GT(third.id, second.id);
    EXPECT_EQ(third.seq, 4);
    const auto all = q.after(0, 10);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, third.id);
}

// A file of an earlier gateway counted its ids in SQLite's own table: they
// go on from there, also with nothing pending, and so do the seqs.
TEST(GatewayQueue, AnEarlierFilesIdsAndSeqsGoOn) {
    const nemlo::gateway_test::TempDir dir;
    const std::string path = dir.file("q.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE sequence (sensor TEXT PRIMARY KEY, last INTEGER NOT NULL);"
                           "CREATE TABLE pending (id INTEGER PRIMARY KEY AUTOINCREMENT, sensor TEXT NOT NULL, "
                           "seq INTEGER NOT NULL, time TEXT NOT NULL, value INTEGER NOT NULL);"
                           "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                           "INSERT INTO meta VALUES ('epoch', 77);"
                           "INSERT INTO sequence VALUES ('a', 41);"
                           "INSERT INTO pending (sensor, seq, time, value) VALUES ('a', 40, 't', 1), ('a', 41, 't', 2);"
                           "DELETE FROM pending;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    DurableQueue q(path, 100);
    EXPECT_EQ(q.epoch(), 77);
    EXPECT_EQ(q.size(), 0u);
    const auto v = q.push("a", "t", 3);
    EXPECT_EQ(v.id, 3);
    EXPECT_EQ(v.seq, 42);
    EXPECT_EQ(q.after(0, 10).at(0).id, 3);
}

// Once warm, a round of pushes, reads and removals takes nothing from the
// system's heap inside SQLite: statements are prepared once and kept, and
// what a step allocates comes back from the free lists.
TEST(GatewayQueue, SteadyRoundsTakeNothingFromTheSystemsHeap) {
    ASSERT_TRUE(g_heap_installed);
    const nemlo::gateway_test::TempDir dir;
    DurableQueue q(dir.file("q.db"), 100000);
    const std::vector<NewValue> batch(8, NewValue{"sensor-with-a-long-name", "2027-01-01T00:00:00.000Z", 7});
    std::int64_t cursor = 0;
    const auto round = [&] {
        const auto stored = q.push(batch);
        const auto values = q.after(cursor, 64);
        std::vector<std::int64_t> ids;
        for (const auto& v : values) ids.push_back(v.id);
        if (!values.empty()) cursor = values.back().id;
        q.remove(ids);
        return stored.back().id > 0;
    };
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(round());
    const nemlo::gateway::SqliteHeapCounts before = nemlo::gateway::sqlite_heap_counts();
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(round());
    const nemlo::gateway::SqliteHeapCounts after = nemlo::gateway::sqlite_heap_counts();
    EXPECT_EQ(after.from_system, before.from_system);
    // The steps do allocate: from the lists.
    EXPECT_GT(after.reused - before.reused, 500u);
    EXPECT_EQ(q.size(), 0u);
}

// With a window, the readings of the rounds within it wait and go in one
// commit: the first round at or past the window after the oldest reading
// waiting, or one that brings max_batch of them, or flush(). Nothing is
// told to the outputs before its commit.
TEST(GatewayIntake, ARoundCommitsOnceTheWindowOrTheBatchIsFull) {
    const nemlo::gateway_test::TempDir dir;
    DurableQueue q(dir.file("q.db"), 100);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::vector<std::int64_t>> told;  // the seqs of each commit
    nemlo::gateway::Intake::Options options;
    options.window = std::chrono::milliseconds(15);
    options.max_batch = 3;
    options.now = [&] { return now; };
    nemlo::gateway::Intake intake(
        q,
        [&](const std::vector<nemlo::gateway::QueuedValue>& values) {
            told.emplace_back();
            for (const auto& v : values) {
                EXPECT_GT(v.id, 0);
                told.back().push_back(v.seq);
            }
        },
        options);
    const std::uint64_t transactions = q.transactions();
    EXPECT_EQ(intake.due(), -1);
    intake.reading("a", "t1", 1);
    intake.round();
    EXPECT_EQ(intake.due(), 15);
    now += std::chrono::microseconds(10500);
    intake.reading("a", "t2", 2);
    intake.round();
    EXPECT_EQ(intake.due(), 5);  // rounded up
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(q.transactions(), transactions);
    EXPECT_EQ(q.size(), 0u);
    now += std::chrono::microseconds(4500);
    EXPECT_EQ(intake.due(), 0);
    intake.round();
    EXPECT_EQ(told, (std::vector<std::vector<std::int64_t>>{{1, 2}}));
    EXPECT_EQ(q.transactions(), transactions + 1);
    EXPECT_EQ(intake.due(), -1);
    // A full batch goes at once, whatever the time.
    for (std::uint16_t v = 3; v <= 5; ++v) intake.reading("a", "t", v);
    EXPECT_EQ(intake.due(), 0);
    intake.round();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], (std::vector<std::int64_t>{3, 4, 5}));
    // Stopping: what waits is stored at once.
    intake.reading("b", "t", 6);
    intake.round();
    EXPECT_EQ(told.size(), 2u);
    intake.flush();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2], (std::vector<std::int64_t>{1}));
    EXPECT_EQ(q.transactions(), transactions + 3);
    EXPECT_EQ(intake.readings(), 6u);
    EXPECT_EQ(intake.commits(), 3u);
}

TEST(GatewayQueue, RefusesAPathItCannotOpen) {
    // A missing directory is not treated like a damaged file: no new queue takes its place and the
    // caller gets the exception.
    EXPECT_THROW(DurableQueue("/nonexistent-dir/q.db", 10), std::runtime_error);
}

TEST(GatewayPayload, ValueInfoAndStatusAreExactJson) {
    using namespace nemlo::gateway;
    EXPECT_EQ(value_payload("tank1", 7, "2026-01-02T03:04:05.000006Z", 4660),
              R"({"sensor":"tank1","seq":7,"time":"2026-01-02T03:04:05.000006Z","value":4660})");
    // The hex text holds the words low byte first: 0x0102 appears as 0201, 0x3039 as 3930 and
    // 0x0010 as 1000, while word0 to word2 give the same words in decimal.
    const HelloRecord hello{0x4E, 0x01, 0x0102, 0x3039, 0x0010};
    EXPECT_EQ(info_payload("t", "/dev/ttyS0", 1, hello, "T"),
              R"({"sensor":"t","port":"/dev/ttyS0","address":1,"hello":"4e01020139301000","byte0":78,"byte1":1,)"
              R"("word0":258,"word1":12345,"word2":16,"time":"T"})");
    EXPECT_EQ(status_payload("t", "silent", "no \"answer\"", "T"),
              R"({"sensor":"t","state":"silent","reason":"no \"answer\"","time":"T"})");
    // The dropped field appears only when a count is passed; the call above without one has no
    // such field.
    EXPECT_EQ(status_payload("t", "dropped", "r", "T", 5),
              R"({"sensor":"t","state":"dropped","reason":"r","time":"T","dropped":5})");
    EXPECT_EQ(iso_time(SystemClock::time_point(std::chrono::microseconds(1700000000123456))),
              "2023-11-14T22:13:20.123456Z");
    EXPECT_EQ(json_string("a\\b\n\x01"), R"("a\\b\n\u0001")");
}

}  // namespace
