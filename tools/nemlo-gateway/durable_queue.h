// DurableQueue: the values taken from the sensors and not yet acknowledged
// by the broker, in one SQLite database.
//
// A value is committed before anyone may publish it and removed only once
// the broker acknowledged it, so a crash (or a power cut) loses nothing that
// was taken and repeats at most what was in flight. The database runs in WAL
// mode with synchronous=FULL: every push is on disk when push() returns.
// NORMAL would survive a killed process too but may lose the last values on
// a power cut; at the rates one host's sensors reach (hundreds of values a
// second) the fsync per commit is affordable (see the benchmark).
// Removals are batched and need no fsync of their own: a removal lost in a
// crash only sends that value again, which QoS 1 allows anyway.
//
// Each sensor's seq counts from 1 and is kept in the database, so it goes
// on across restarts and across values dropped or acknowledged. When more
// than max_values wait, the oldest are dropped and counted per sensor.
//
// Thread-safety: every member locks one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace nemlo::gateway {

struct QueuedValue {
    std::int64_t id = 0;  // order of arrival
    std::string sensor;
    std::int64_t seq = 0;
    std::string time;
    std::uint32_t value = 0;
};

class DurableQueue {
public:
    // Opens (creating when missing) the database at `path`; throws
    // std::runtime_error with the reason when it cannot.
    DurableQueue(const std::string& path, std::uint64_t max_values);
    ~DurableQueue();
    DurableQueue(const DurableQueue&) = delete;
    DurableQueue& operator=(const DurableQueue&) = delete;

    // Stores a value under the sensor's next seq; returns it as stored.
    QueuedValue push(const std::string& sensor, const std::string& time, std::uint32_t value);
    // Up to `limit` values with an id above `after`, oldest first.
    std::vector<QueuedValue> after(std::int64_t after, std::size_t limit);
    // Removes acknowledged values (unknown ids are ignored).
    void remove(const std::vector<std::int64_t>& ids);
    std::uint64_t size();
    // The last seq given to `sensor` (0: none yet).
    std::int64_t last_seq(const std::string& sensor);
    // Values dropped per sensor since the last call.
    std::map<std::string, std::uint64_t> take_dropped();
    void set_max_values(std::uint64_t max_values);

private:
    void exec(const char* sql);
    sqlite3_stmt* prepare(const char* sql);
    [[noreturn]] void fail(const std::string& what);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::uint64_t max_values_;
    std::uint64_t count_ = 0;
    std::map<std::string, std::uint64_t> dropped_;
    sqlite3_stmt* next_seq_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* oldest_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* after_ = nullptr;
    sqlite3_stmt* last_seq_ = nullptr;
};

}  // namespace nemlo::gateway
