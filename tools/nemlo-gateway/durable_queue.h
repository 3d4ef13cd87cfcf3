// DurableQueue: the values taken from the sensors and not yet acknowledged
// by the broker, in one SQLite database.
//
// A value is committed before anyone may publish it and removed only once
// the broker acknowledged it, so a crash (or a power cut) loses nothing that
// was taken and repeats at most what was in flight. The database runs in WAL
// mode with synchronous=FULL: every push is on disk when push() returns.
// NORMAL would survive a killed process too but may lose the last values on
// a power cut. The gateway pushes what its workers sent within a short
// window as one batch, so there is one fsync per window, however many
// sensors (see Intake and the benchmark).
// Removals need no commit of their own: an acknowledged value leaves the
// queue at once in memory and the file with the next push's commit (or in
// one commit without an fsync once many wait, and when the queue closes).
// A removal lost in a crash only sends that value again, byte for byte,
// which QoS 1 allows anyway.
//
// Each sensor's seq counts from 1 and is kept in the database, so it goes
// on across restarts and across values dropped or acknowledged. The
// database also keeps its epoch, drawn when the file is created: a queue
// made anew (first start, a damaged file set aside) numbers from 1 again
// under a new epoch, so a subscriber keys its values by (epoch, seq). When
// more than max_values wait, the oldest are dropped and counted per sensor.
//
// One gateway per queue: the constructor takes an exclusive lock on
// PATH.lock and refuses when another process holds it.
//
// Storage faults do not end the gateway. A value that cannot be stored (a
// full or failing disk) is counted per sensor and push() returns it with
// id 0; the fault's reason and path wait in take_fault(). It still takes
// its seq: the sensor's next stored value comes after the gap, so a
// subscriber sees values were lost (the count is kept in memory: a restart
// while nothing can be stored forgets it). A file found
// damaged, at start or later, is renamed PATH.damaged-TIME and a new queue
// begins. A queue file deleted while open is written anew from the open
// database, under the same epoch.
//
// Thread-safety: every member locks one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
    // Which database the id belongs to: it changes when a new queue file
    // replaces the one in use, and ids start again.
    std::uint64_t generation = 0;
};

struct NewValue {
    std::string sensor;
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

    // Stores a value under the sensor's next seq; returns it as stored (id 0:
    // it could not be stored and counts as dropped).
    QueuedValue push(const std::string& sensor, const std::string& time, std::uint32_t value);
    // Stores several values in one transaction (one fsync), in order.
    std::vector<QueuedValue> push(const std::vector<NewValue>& values);
    // Up to `limit` values with an id above `after`, oldest first.
    std::vector<QueuedValue> after(std::int64_t after, std::size_t limit);
    // Removes acknowledged values (unknown ids are ignored): at once for
    // size() and after(), from the file with the next commit. Throws
    // std::runtime_error on a storage fault (the values stay queued).
    void remove(const std::vector<std::int64_t>& ids);
    // The same, but only while `generation` is still the queue's: ids of a
    // file since replaced are ignored.
    void remove(const std::vector<std::int64_t>& ids, std::uint64_t generation);
    void set_aside(const std::vector<std::int64_t>& ids, std::uint64_t generation);
    // Moves values the MQTT client refused out of the pending ones into a
    // table of their own, kept for inspection.
    void set_aside(const std::vector<std::int64_t>& ids);
    std::uint64_t size();
    // The last seq given to `sensor` (0: none yet).
    std::int64_t last_seq(const std::string& sensor);
    // Values dropped from a full queue per sensor since the last call.
    std::map<std::string, std::uint64_t> take_dropped();
    void set_max_values(std::uint64_t max_values);
    // The queue bounded in bytes too (0: by max_values alone): its oldest
    // values are dropped, and counted, while the database's pages in use
    // are more. On a disk with less than `min_free_bytes` free (0: no
    // reserve) it grows no more than it is then.
    void set_byte_bounds(std::uint64_t max_bytes, std::uint64_t min_free_bytes);
    // The disk's free bytes, for tests; empty: statvfs of the directory.
    void set_free_space_probe(std::function<std::uint64_t()> probe);
    // The bytes of the database's pages in use.
    std::uint64_t bytes();
    // The epoch of the seq numbers this queue gives.
    std::int64_t epoch();
    std::uint64_t generation();
    const std::string& path() const { return path_; }

    struct Fault {
        std::string reason;  // names the file
        // Values not stored, running total per sensor, for the sensors that
        // lost values since the last call.
        std::map<std::string, std::uint64_t> unstored;
    };
    // Storage faults since the last call, or nothing.
    std::optional<Fault> take_fault();
    // Caps the database at `pages` pages of the file (a disk that fills).
    void limit_pages(std::uint64_t pages);
    // Transactions committed to the database since it was opened (each an
    // fsync for a push), counted by SQLite's commit hook.
    std::uint64_t transactions();

private:
    void open_locked();
    void close_locked();
    void exec(const char* sql);
    sqlite3_stmt* prepare(const char* sql);
    [[noreturn]] void fail(const std::string& what);
    QueuedValue push_locked(const NewValue& v);
    // After a failed statement: a damaged file is set aside and replaced.
    void storage_fault_locked(const std::string& reason, int code);
    void check_file_locked();
    void note_fault_locked(const std::string& reason);
    std::uint64_t pragma_locked(sqlite3_stmt* statement);
    std::uint64_t scalar_locked(const char* sql);
    std::int64_t last_seq_locked(const std::string& sensor);
    void step_locked(sqlite3_stmt* statement, const char* what);
    void rollback_locked();
    std::uint64_t delete_locked(const std::vector<std::int64_t>& ids);
    bool unapplied_locked(std::int64_t id) const;
    void apply_removals_locked();
    std::uint64_t used_bytes_locked();
    std::uint64_t byte_bound_locked();

    std::mutex mutex_;
    std::string path_;
    int lock_fd_ = -1;
    sqlite3* db_ = nullptr;
    std::int64_t epoch_ = 0;
    std::uint64_t generation_ = 1;
    std::uint64_t page_limit_ = 0;
    std::uint64_t file_dev_ = 0, file_ino_ = 0;
    std::int64_t last_file_check_ = 0;
    std::map<std::string, std::uint64_t> dropped_;
    std::map<std::string, std::uint64_t> unstored_total_;
    std::map<std::string, bool> unstored_fresh_;
    // Seqs taken by values not stored since the sensor's last stored value.
    std::map<std::string, std::int64_t> unstored_seqs_;
    std::string fault_;
    std::uint64_t max_values_;
    std::uint64_t max_bytes_ = 0;
    std::uint64_t min_free_bytes_ = 0;
    std::function<std::uint64_t()> free_space_;
    std::chrono::steady_clock::time_point free_checked_{};
    bool disk_low_ = false;
    std::uint64_t reserve_bound_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t transactions_ = 0;
    sqlite3_stmt* next_seq_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* oldest_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* after_ = nullptr;
    sqlite3_stmt* last_seq_ = nullptr;
    sqlite3_stmt* set_aside_ = nullptr;
    sqlite3_stmt* exists_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* page_count_ = nullptr;
    sqlite3_stmt* freelist_count_ = nullptr;
    std::uint64_t page_size_ = 0;
    std::uint64_t next_id_ = 1;
    // Each sensor's last seq as committed (read from the file once), and
    // what the open transaction changed in it, to undo on a rollback.
    std::map<std::string, std::int64_t, std::less<>> seqs_;
    std::vector<std::pair<std::int64_t*, std::int64_t>> seq_undo_;
    // Removed values still in the file, sorted: they leave it with the next
    // commit, or on their own once this many wait.
    static constexpr std::size_t kRemovalBatch = 1024;
    std::vector<std::int64_t> unapplied_;
};

}  // namespace nemlo::gateway
