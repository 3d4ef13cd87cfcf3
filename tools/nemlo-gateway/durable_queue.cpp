#include "durable_queue.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

namespace nemlo::gateway {

namespace {

// Resets a statement when the scope ends, whatever happened.
struct Reset {
    sqlite3_stmt* statement;
    ~Reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

}  // namespace

DurableQueue::DurableQueue(const std::string& path, std::uint64_t max_values) : max_values_(max_values) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the queue " + path + ": " + reason);
    }
    try {
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE IF NOT EXISTS sequence (sensor TEXT PRIMARY KEY, last INTEGER NOT NULL)");
        exec(
            "CREATE TABLE IF NOT EXISTS pending (id INTEGER PRIMARY KEY AUTOINCREMENT, sensor TEXT NOT NULL, "
            "seq INTEGER NOT NULL, time TEXT NOT NULL, value INTEGER NOT NULL)");
        next_seq_ = prepare(
            "INSERT INTO sequence (sensor, last) VALUES (?1, 1) ON CONFLICT (sensor) DO UPDATE SET last = last + 1 "
            "RETURNING last");
        insert_ = prepare("INSERT INTO pending (sensor, seq, time, value) VALUES (?1, ?2, ?3, ?4)");
        oldest_ = prepare("DELETE FROM pending WHERE id = (SELECT MIN(id) FROM pending) RETURNING sensor");
        delete_ = prepare("DELETE FROM pending WHERE id = ?1");
        after_ = prepare("SELECT id, sensor, seq, time, value FROM pending WHERE id > ?1 ORDER BY id LIMIT ?2");
        last_seq_ = prepare("SELECT last FROM sequence WHERE sensor = ?1");
        sqlite3_stmt* count = prepare("SELECT COUNT(*) FROM pending");
        if (sqlite3_step(count) == SQLITE_ROW) count_ = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
        sqlite3_finalize(count);
    } catch (...) {
        for (sqlite3_stmt* s : {next_seq_, insert_, oldest_, delete_, after_, last_seq_}) sqlite3_finalize(s);
        sqlite3_close(db_);
        throw;
    }
}

DurableQueue::~DurableQueue() {
    for (sqlite3_stmt* s : {next_seq_, insert_, oldest_, delete_, after_, last_seq_}) sqlite3_finalize(s);
    sqlite3_close(db_);
}

void DurableQueue::fail(const std::string& what) {
    throw std::runtime_error("queue: " + what + ": " + sqlite3_errmsg(db_));
}

void DurableQueue::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message ? message : "failed";
        sqlite3_free(message);
        throw std::runtime_error(std::string("queue: ") + sql + ": " + reason);
    }
}

sqlite3_stmt* DurableQueue::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sql);
    return statement;
}

QueuedValue DurableQueue::push(const std::string& sensor, const std::string& time, std::uint32_t value) {
    const std::lock_guard lock(mutex_);
    QueuedValue v{0, sensor, 0, time, value};
    exec("BEGIN IMMEDIATE");
    try {
        {
            const Reset reset{next_seq_};
            sqlite3_bind_text(next_seq_, 1, sensor.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(next_seq_) != SQLITE_ROW) fail("next seq");
            v.seq = sqlite3_column_int64(next_seq_, 0);
        }
        {
            const Reset reset{insert_};
            sqlite3_bind_text(insert_, 1, sensor.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert_, 2, v.seq);
            sqlite3_bind_text(insert_, 3, time.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert_, 4, value);
            if (sqlite3_step(insert_) != SQLITE_DONE) fail("insert");
            v.id = sqlite3_last_insert_rowid(db_);
        }
        std::uint64_t count = count_ + 1;
        std::map<std::string, std::uint64_t> dropped;
        while (count > max_values_) {
            const Reset reset{oldest_};
            if (sqlite3_step(oldest_) != SQLITE_ROW) fail("drop oldest");
            ++dropped[reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 0))];
            --count;
        }
        exec("COMMIT");
        count_ = count;
        for (const auto& [name, n] : dropped) dropped_[name] += n;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return v;
}

std::vector<QueuedValue> DurableQueue::after(std::int64_t after, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::vector<QueuedValue> out;
    const Reset reset{after_};
    sqlite3_bind_int64(after_, 1, after);
    sqlite3_bind_int64(after_, 2, static_cast<sqlite3_int64>(limit));
    int rc;
    while ((rc = sqlite3_step(after_)) == SQLITE_ROW) {
        out.push_back({sqlite3_column_int64(after_, 0), reinterpret_cast<const char*>(sqlite3_column_text(after_, 1)),
                       sqlite3_column_int64(after_, 2), reinterpret_cast<const char*>(sqlite3_column_text(after_, 3)),
                       static_cast<std::uint32_t>(sqlite3_column_int64(after_, 4))});
    }
    if (rc != SQLITE_DONE) fail("read pending");
    return out;
}

void DurableQueue::remove(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    const std::lock_guard lock(mutex_);
    // The removals ride on the next push's fsync.
    exec("PRAGMA synchronous=NORMAL");
    exec("BEGIN IMMEDIATE");
    std::uint64_t removed = 0;
    try {
        for (const std::int64_t id : ids) {
            const Reset reset{delete_};
            sqlite3_bind_int64(delete_, 1, id);
            if (sqlite3_step(delete_) != SQLITE_DONE) fail("remove");
            removed += static_cast<std::uint64_t>(sqlite3_changes(db_));
        }
        exec("COMMIT");
        exec("PRAGMA synchronous=FULL");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        throw;
    }
    count_ -= removed;
}

std::uint64_t DurableQueue::size() {
    const std::lock_guard lock(mutex_);
    return count_;
}

std::int64_t DurableQueue::last_seq(const std::string& sensor) {
    const std::lock_guard lock(mutex_);
    const Reset reset{last_seq_};
    sqlite3_bind_text(last_seq_, 1, sensor.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(last_seq_) == SQLITE_ROW ? sqlite3_column_int64(last_seq_, 0) : 0;
}

std::map<std::string, std::uint64_t> DurableQueue::take_dropped() {
    const std::lock_guard lock(mutex_);
    return std::exchange(dropped_, {});
}

void DurableQueue::set_max_values(std::uint64_t max_values) {
    const std::lock_guard lock(mutex_);
    max_values_ = max_values;
}

}  // namespace nemlo::gateway
