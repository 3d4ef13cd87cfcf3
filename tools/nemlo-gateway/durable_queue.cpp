#include "durable_queue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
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

// A statement failed; carries SQLite's result code.
struct SqlError : std::runtime_error {
    int code;
    SqlError(const std::string& what, int c) : std::runtime_error(what), code(c) {}
};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool damaged(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A new epoch: the creation time in microseconds, with random low bits so
// two queues made in the same microsecond still differ.
std::int64_t new_epoch() {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::random_device random;
    return (micros & ~std::int64_t{0xFF}) | static_cast<std::int64_t>(random() & 0xFFu);
}

}  // namespace

DurableQueue::DurableQueue(const std::string& path, std::uint64_t max_values) : path_(path), max_values_(max_values) {
    const std::string lock_path = path + ".lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0)
        throw std::runtime_error("cannot open the queue's lock " + lock_path + ": " + std::strerror(errno));
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char owner[32] = {};
        const ssize_t n = ::pread(lock_fd_, owner, sizeof owner - 1, 0);
        ::close(lock_fd_);
        lock_fd_ = -1;
        if (error == EWOULDBLOCK) {
            std::string who = n > 0 ? std::string(owner, static_cast<std::size_t>(n)) : "";
            while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
            throw std::runtime_error("the queue " + path + " is in use by another gateway" +
                                     (who.empty() ? std::string() : " (pid " + who + ")") + "; refusing to share it");
        }
        throw std::runtime_error("cannot lock the queue " + path + ": " + std::strerror(error));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_fd_, 0) == 0) {
        const ssize_t written = ::pwrite(lock_fd_, pid.data(), pid.size(), 0);
        (void)written;
    }
    try {
        try {
            open_locked();
        } catch (const SqlError& e) {
            if (!damaged(e.code)) throw;
            storage_fault_locked(e.what(), e.code);
        }
    } catch (...) {
        close_locked();
        ::close(lock_fd_);
        throw;
    }
}

DurableQueue::~DurableQueue() {
    try {
        apply_removals_locked();
    } catch (const std::exception&) {
        // Only sends those values again at the next start.
    }
    close_locked();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void DurableQueue::open_locked() {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the queue " + path_ + ": " + reason);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_commit_hook(
        db_,
        [](void* counter) {
            ++*static_cast<std::uint64_t*>(counter);
            return 0;
        },
        &transactions_);
    sqlite3_busy_timeout(db_, 5000);
    // Small pages for a new file (an existing one keeps its own): a commit
    // writes every page it touches to the log whole, and a round touches a
    // few pages, whatever their size, so 1 KiB pages write a quarter of the
    // bytes 4 KiB ones do. Set before anything creates the file's header.
    exec("PRAGMA page_size=1024");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // A removed value's bytes need not be overwritten: that would write the
    // pages it freed once more.
    exec("PRAGMA secure_delete=OFF");
    {
        // A file that only looks like a database (zeroed or cut short)
        // is found here rather than half-way through a delivery.
        sqlite3_stmt* check = prepare("PRAGMA quick_check");
        const int rc = sqlite3_step(check);
        const std::string result =
            rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(check, 0)) : sqlite3_errmsg(db_);
        const int code = rc == SQLITE_ROW ? SQLITE_CORRUPT : sqlite3_extended_errcode(db_);
        sqlite3_finalize(check);
        if (result != "ok") throw SqlError("the queue " + path_ + " is damaged: " + result, code);
    }
    exec("CREATE TABLE IF NOT EXISTS sequence (sensor TEXT PRIMARY KEY, last INTEGER NOT NULL)");
    exec(
        "CREATE TABLE IF NOT EXISTS pending (id INTEGER PRIMARY KEY, sensor TEXT NOT NULL, "
        "seq INTEGER NOT NULL, time TEXT NOT NULL, value INTEGER NOT NULL)");
    exec(
        "CREATE TABLE IF NOT EXISTS set_aside (id INTEGER PRIMARY KEY, sensor TEXT NOT NULL, seq INTEGER NOT NULL, "
        "time TEXT NOT NULL, value INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)");
    {
        sqlite3_stmt* insert = prepare("INSERT OR IGNORE INTO meta (key, value) VALUES ('epoch', ?1)");
        sqlite3_bind_int64(insert, 1, new_epoch());
        const int rc = sqlite3_step(insert);
        sqlite3_finalize(insert);
        if (rc != SQLITE_DONE) fail("store the epoch");
        sqlite3_stmt* read = prepare("SELECT value FROM meta WHERE key = 'epoch'");
        if (sqlite3_step(read) == SQLITE_ROW) epoch_ = sqlite3_column_int64(read, 0);
        sqlite3_finalize(read);
    }
    if (page_limit_ > 0) {
        exec(("PRAGMA max_page_count=" + std::to_string(page_limit_)).c_str());
    }
    next_seq_ =
        prepare("INSERT INTO sequence (sensor, last) VALUES (?1, ?2) ON CONFLICT (sensor) DO UPDATE SET last = ?2");
    seqs_.clear();
    seq_undo_.clear();
    insert_ = prepare("INSERT INTO pending (id, sensor, seq, time, value) VALUES (?5, ?1, ?2, ?3, ?4)");
    oldest_ = prepare("DELETE FROM pending WHERE id = (SELECT MIN(id) FROM pending) RETURNING sensor");
    delete_ = prepare("DELETE FROM pending WHERE id = ?1");
    after_ = prepare("SELECT id, sensor, seq, time, value FROM pending WHERE id > ?1 ORDER BY id LIMIT ?2");
    last_seq_ = prepare("SELECT last FROM sequence WHERE sensor = ?1");
    set_aside_ = prepare("INSERT OR REPLACE INTO set_aside SELECT * FROM pending WHERE id = ?1");
    exists_ = prepare("SELECT 1 FROM pending WHERE id = ?1");
    {
        sqlite3_stmt* size = prepare("PRAGMA page_size");
        page_size_ = sqlite3_step(size) == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(size, 0)) : 0;
        sqlite3_finalize(size);
    }
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    page_count_ = prepare("PRAGMA page_count");
    freelist_count_ = prepare("PRAGMA freelist_count");
    unapplied_.clear();
    // Ids go on from the highest one the file knows (a file of an older
    // gateway counted them in sqlite_sequence), and never go back while the
    // gateway runs: the publisher reads on from the last id it sent, also
    // in a file written anew.
    {
        const bool counted =
            scalar_locked("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'") > 0;
        next_id_ = std::max(
            next_id_,
            1 + std::max({scalar_locked("SELECT IFNULL(MAX(id), 0) FROM pending"),
                          scalar_locked("SELECT IFNULL(MAX(id), 0) FROM set_aside"),
                          counted
                              ? scalar_locked("SELECT IFNULL(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'pending'")
                              : 0}));
    }
    sqlite3_stmt* count = prepare("SELECT COUNT(*) FROM pending");
    count_ = 0;
    if (sqlite3_step(count) == SQLITE_ROW) count_ = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        file_dev_ = st.st_dev;
        file_ino_ = st.st_ino;
    }
    last_file_check_ = now_ms();
}

void DurableQueue::close_locked() {
    for (sqlite3_stmt** s : {&next_seq_, &insert_, &oldest_, &delete_, &after_, &last_seq_, &set_aside_, &exists_,
                             &begin_, &commit_, &page_count_, &freelist_count_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    sqlite3_close(db_);
    db_ = nullptr;
}

void DurableQueue::fail(const std::string& what) {
    throw SqlError("queue " + path_ + ": " + what + ": " + sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

void DurableQueue::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message ? message : "failed";
        sqlite3_free(message);
        throw SqlError("queue " + path_ + ": " + sql + ": " + reason, sqlite3_extended_errcode(db_));
    }
}

sqlite3_stmt* DurableQueue::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sql);
    return statement;
}

void DurableQueue::note_fault_locked(const std::string& reason) { fault_ = reason; }

// A damaged file is renamed out of the way (kept for whoever wants to look)
// and a new queue, with a new epoch, takes its place.
void DurableQueue::storage_fault_locked(const std::string& reason, int code) {
    if (!damaged(code)) {
        note_fault_locked(reason);
        return;
    }
    const std::uint64_t lost = count_;
    close_locked();
    const std::string aside = path_ + ".damaged-" +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
    std::string moved;
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
        moved = "moved it to " + aside;
        ::rename((path_ + "-wal").c_str(), (aside + "-wal").c_str());
    } else {
        moved = std::string("cannot move it aside (") + std::strerror(errno) + "), removed it";
        ::unlink(path_.c_str());
        ::unlink((path_ + "-wal").c_str());
    }
    ::unlink((path_ + "-shm").c_str());
    ++generation_;
    try {
        open_locked();
    } catch (const std::exception& e) {
        close_locked();
        throw std::runtime_error(reason + "; " + moved + ", and a new queue cannot be made: " + e.what());
    }
    note_fault_locked(reason + "; " + moved + " and started a new queue (epoch " + std::to_string(epoch_) + ")" +
                      (lost > 0 ? ", " + std::to_string(lost) + " queued values lost with it" : std::string()));
}

// A queue file deleted while open is written anew from the open database;
// one replaced by another file is taken as it is.
void DurableQueue::check_file_locked() {
    const std::int64_t now = now_ms();
    if (now - last_file_check_ < 1000) return;
    last_file_check_ = now;
    struct stat st {};
    const bool found = ::stat(path_.c_str(), &st) == 0;
    if (found && st.st_dev == file_dev_ && st.st_ino == file_ino_) return;
    // errno says why only when stat failed: a file in its place is another
    // file, whatever errno held from before.
    const bool missing = !found && errno == ENOENT;
    if (!found && !missing) {
        note_fault_locked("cannot look at the queue " + path_ + ": " + std::strerror(errno));
        return;
    }
    if (missing) {
        try {
            apply_removals_locked();
        } catch (const std::exception&) {
            // Copied with the rest: sent again, never lost.
        }
        sqlite3_stmt* copy = nullptr;
        int rc = sqlite3_prepare_v2(db_, "VACUUM INTO ?1", -1, &copy, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(copy, 1, path_.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(copy);
        }
        sqlite3_finalize(copy);
        if (rc != SQLITE_DONE) {
            note_fault_locked("the queue " + path_ + " was deleted and cannot be written anew: " + sqlite3_errmsg(db_) +
                              "; values are kept in the deleted file until the gateway stops");
            return;
        }
    }
    const std::uint64_t before = count_;
    close_locked();
    ::unlink((path_ + "-shm").c_str());
    if (!missing) {
        // What is left under PATH-wal is the old file's log, not the new one's.
        ::unlink((path_ + "-wal").c_str());
        ++generation_;
    }
    try {
        open_locked();
    } catch (const SqlError& e) {
        if (!damaged(e.code)) throw;
        storage_fault_locked(e.what(), e.code);
        return;
    }
    note_fault_locked(missing ? "the queue " + path_ + " was deleted; wrote it anew with its " +
                                    std::to_string(count_) + " queued values (epoch " + std::to_string(epoch_) + ")"
                              : "the queue " + path_ + " was replaced by another file; took it (epoch " +
                                    std::to_string(epoch_) + "), " + std::to_string(before) +
                                    " values of the old one are lost");
}

QueuedValue DurableQueue::push_locked(const NewValue& in) {
    QueuedValue v{0, in.sensor, 0, in.time, in.value, generation_};
    {
        // Values that could not be stored took their seq: the first value
        // stored after them leaves the gap.
        const auto skipped = unstored_seqs_.find(in.sensor);
        const std::int64_t step = 1 + (skipped == unstored_seqs_.end() ? 0 : skipped->second);
        auto last = seqs_.find(in.sensor);
        if (last == seqs_.end()) last = seqs_.emplace(in.sensor, last_seq_locked(in.sensor)).first;
        v.seq = last->second + step;
        const Reset reset{next_seq_};
        // The strings outlive the statement's use of them (reset at the
        // scope's end): bound without a copy.
        sqlite3_bind_text(next_seq_, 1, in.sensor.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(next_seq_, 2, v.seq);
        if (sqlite3_step(next_seq_) != SQLITE_DONE) fail("next seq");
        seq_undo_.emplace_back(&last->second, last->second);
        last->second = v.seq;
    }
    {
        const Reset reset{insert_};
        sqlite3_bind_text(insert_, 1, in.sensor.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 2, v.seq);
        sqlite3_bind_text(insert_, 3, in.time.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 4, in.value);
        sqlite3_bind_int64(insert_, 5, static_cast<sqlite3_int64>(next_id_));
        if (sqlite3_step(insert_) != SQLITE_DONE) fail("insert");
        v.id = static_cast<std::int64_t>(next_id_++);
    }
    return v;
}

QueuedValue DurableQueue::push(const std::string& sensor, const std::string& time, std::uint32_t value) {
    return push(std::vector<NewValue>{{sensor, time, value}}).at(0);
}

std::vector<QueuedValue> DurableQueue::push(const std::vector<NewValue>& values) {
    const std::lock_guard lock(mutex_);
    std::vector<QueuedValue> out;
    out.reserve(values.size());
    try {
        if (!db_) throw SqlError("the queue " + path_ + " is not open", SQLITE_CANTOPEN);
        check_file_locked();
        step_locked(begin_, "begin");
        try {
            // The removals acknowledged since the last commit go with this
            // one: they cost no write of their own.
            delete_locked(unapplied_);
            for (const NewValue& v : values) out.push_back(push_locked(v));
            std::uint64_t count = count_ + values.size();
            std::map<std::string, std::uint64_t> dropped;
            while (count > max_values_) {
                const Reset reset{oldest_};
                if (sqlite3_step(oldest_) != SQLITE_ROW) fail("drop oldest");
                ++dropped[reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 0))];
                --count;
            }
            // The bound in bytes (and the disk's reserve): the oldest go
            // until the pages in use fit, a few at a time (a page frees
            // once all its rows are gone).
            const std::uint64_t bound = byte_bound_locked();
            for (int round = 0; bound > 0 && count > 1 && round < 100000 && used_bytes_locked() > bound; ++round) {
                for (int i = 0; i < 16 && count > 1; ++i) {
                    const Reset reset{oldest_};
                    if (sqlite3_step(oldest_) != SQLITE_ROW) fail("drop oldest");
                    ++dropped[reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 0))];
                    --count;
                }
            }
            step_locked(commit_, "commit");
            seq_undo_.clear();
            unapplied_.clear();
            for (const NewValue& v : values) unstored_seqs_.erase(v.sensor);
            count_ = count;
            for (const auto& [name, n] : dropped) dropped_[name] += n;
        } catch (...) {
            rollback_locked();
            // The seqs the transaction took go back with it.
            for (auto undo = seq_undo_.rbegin(); undo != seq_undo_.rend(); ++undo) *undo->first = undo->second;
            seq_undo_.clear();
            throw;
        }
    } catch (const std::exception& e) {
        const SqlError* sql = dynamic_cast<const SqlError*>(&e);
        out.clear();
        for (const NewValue& v : values) {
            out.push_back({0, v.sensor, 0, v.time, v.value, generation_});
            ++unstored_total_[v.sensor];
            ++unstored_seqs_[v.sensor];
            unstored_fresh_[v.sensor] = true;
        }
        const std::string reason = std::string("cannot store values: ") + e.what();
        try {
            if (db_) {
                storage_fault_locked(reason, sql ? sql->code : SQLITE_ERROR);
            } else {
                note_fault_locked(reason);
            }
        } catch (const std::exception& reopen) {
            note_fault_locked(reopen.what());
        }
    }
    return out;
}

void DurableQueue::step_locked(sqlite3_stmt* statement, const char* what) {
    const Reset reset{statement};
    if (sqlite3_step(statement) != SQLITE_DONE) fail(what);
}

void DurableQueue::rollback_locked() {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::uint64_t DurableQueue::delete_locked(const std::vector<std::int64_t>& ids) {
    std::uint64_t removed = 0;
    for (const std::int64_t id : ids) {
        const Reset reset{delete_};
        sqlite3_bind_int64(delete_, 1, id);
        if (sqlite3_step(delete_) != SQLITE_DONE) fail("remove");
        removed += static_cast<std::uint64_t>(sqlite3_changes(db_));
    }
    return removed;
}

bool DurableQueue::unapplied_locked(std::int64_t id) const {
    return std::binary_search(unapplied_.begin(), unapplied_.end(), id);
}

// Removals waiting for a push, committed on their own: without an fsync (a
// removal lost to a power cut only sends its value again).
void DurableQueue::apply_removals_locked() {
    if (unapplied_.empty() || !db_) return;
    exec("PRAGMA synchronous=NORMAL");
    try {
        step_locked(begin_, "begin");
        delete_locked(unapplied_);
        step_locked(commit_, "commit");
    } catch (...) {
        rollback_locked();
        sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        throw;
    }
    exec("PRAGMA synchronous=FULL");
    unapplied_.clear();
}

std::vector<QueuedValue> DurableQueue::after(std::int64_t after, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    std::vector<QueuedValue> out;
    if (!db_) throw std::runtime_error("the queue " + path_ + " is not open");
    try {
        // Values removed but still in the file (their removal waits for the
        // next commit) are skipped.
        std::int64_t from = after;
        while (out.size() < limit) {
            const std::size_t wanted = limit - out.size();
            std::size_t rows = 0;
            const Reset reset{after_};
            sqlite3_bind_int64(after_, 1, from);
            sqlite3_bind_int64(after_, 2, static_cast<sqlite3_int64>(wanted));
            int rc;
            while ((rc = sqlite3_step(after_)) == SQLITE_ROW) {
                ++rows;
                from = sqlite3_column_int64(after_, 0);
                if (unapplied_locked(from)) continue;
                out.push_back({from, reinterpret_cast<const char*>(sqlite3_column_text(after_, 1)),
                               sqlite3_column_int64(after_, 2),
                               reinterpret_cast<const char*>(sqlite3_column_text(after_, 3)),
                               static_cast<std::uint32_t>(sqlite3_column_int64(after_, 4)), generation_});
            }
            if (rc != SQLITE_DONE) fail("read pending");
            if (rows < wanted) break;
        }
    } catch (const SqlError& e) {
        storage_fault_locked(std::string("cannot read values: ") + e.what(), e.code);
        throw;
    }
    return out;
}

void DurableQueue::remove(const std::vector<std::int64_t>& ids) { remove(ids, generation()); }

void DurableQueue::set_aside(const std::vector<std::int64_t>& ids) { set_aside(ids, generation()); }

// An acknowledged value leaves the queue at once for size() and after(), and
// the file with the next push's commit (or, when many wait, in a commit of
// their own).
void DurableQueue::remove(const std::vector<std::int64_t>& ids, std::uint64_t generation) {
    if (ids.empty()) return;
    const std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    if (!db_) throw std::runtime_error("the queue " + path_ + " is not open");
    std::uint64_t removed = 0;
    try {
        for (const std::int64_t id : ids) {
            if (unapplied_locked(id)) continue;
            const Reset reset{exists_};
            sqlite3_bind_int64(exists_, 1, id);
            const int rc = sqlite3_step(exists_);
            if (rc == SQLITE_DONE) continue;
            if (rc != SQLITE_ROW) fail("remove");
            // Acknowledgements come mostly in order: the insertion is at
            // (or near) the end.
            unapplied_.insert(std::upper_bound(unapplied_.begin(), unapplied_.end(), id), id);
            ++removed;
        }
        count_ -= removed;
        removed = 0;
        if (unapplied_.size() >= kRemovalBatch) apply_removals_locked();
    } catch (const SqlError& e) {
        count_ -= removed;
        storage_fault_locked(std::string("cannot remove acknowledged values: ") + e.what(), e.code);
        throw;
    }
}

void DurableQueue::set_aside(const std::vector<std::int64_t>& ids, std::uint64_t generation) {
    if (ids.empty()) return;
    const std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    if (!db_) throw std::runtime_error("the queue " + path_ + " is not open");
    std::uint64_t removed = 0;
    try {
        step_locked(begin_, "begin");
        try {
            delete_locked(unapplied_);
            for (const std::int64_t id : ids) {
                {
                    const Reset reset{set_aside_};
                    sqlite3_bind_int64(set_aside_, 1, id);
                    if (sqlite3_step(set_aside_) != SQLITE_DONE) fail("set aside");
                }
                const Reset reset{delete_};
                sqlite3_bind_int64(delete_, 1, id);
                if (sqlite3_step(delete_) != SQLITE_DONE) fail("set aside");
                removed += static_cast<std::uint64_t>(sqlite3_changes(db_));
            }
            step_locked(commit_, "commit");
            unapplied_.clear();
        } catch (...) {
            rollback_locked();
            throw;
        }
    } catch (const SqlError& e) {
        storage_fault_locked(std::string("cannot set values aside: ") + e.what(), e.code);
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
    if (!db_) return 0;
    const auto known = seqs_.find(sensor);
    if (known != seqs_.end()) return known->second;
    try {
        return last_seq_locked(sensor);
    } catch (const SqlError&) {
        return 0;
    }
}

std::int64_t DurableQueue::last_seq_locked(const std::string& sensor) {
    const Reset reset{last_seq_};
    sqlite3_bind_text(last_seq_, 1, sensor.c_str(), -1, SQLITE_STATIC);
    const int rc = sqlite3_step(last_seq_);
    if (rc == SQLITE_ROW) return sqlite3_column_int64(last_seq_, 0);
    if (rc != SQLITE_DONE) fail("read the last seq");
    return 0;
}

std::map<std::string, std::uint64_t> DurableQueue::take_dropped() {
    const std::lock_guard lock(mutex_);
    return std::exchange(dropped_, {});
}

void DurableQueue::set_max_values(std::uint64_t max_values) {
    const std::lock_guard lock(mutex_);
    max_values_ = max_values;
}

std::uint64_t DurableQueue::generation() {
    const std::lock_guard lock(mutex_);
    return generation_;
}

std::int64_t DurableQueue::epoch() {
    const std::lock_guard lock(mutex_);
    return epoch_;
}

std::optional<DurableQueue::Fault> DurableQueue::take_fault() {
    const std::lock_guard lock(mutex_);
    if (fault_.empty() && unstored_fresh_.empty()) return std::nullopt;
    Fault f;
    f.reason = fault_.empty() ? "cannot store values in the queue " + path_ : fault_;
    for (const auto& [name, fresh] : unstored_fresh_) f.unstored[name] = unstored_total_[name];
    unstored_fresh_.clear();
    fault_.clear();
    return f;
}

std::uint64_t DurableQueue::transactions() {
    const std::lock_guard lock(mutex_);
    return transactions_;
}

std::uint64_t DurableQueue::pragma_locked(sqlite3_stmt* statement) {
    const Reset reset{statement};
    return sqlite3_step(statement) == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0)) : 0;
}

std::uint64_t DurableQueue::scalar_locked(const char* sql) {
    sqlite3_stmt* statement = prepare(sql);
    const std::uint64_t v = pragma_locked(statement);
    sqlite3_finalize(statement);
    return v;
}

std::uint64_t DurableQueue::used_bytes_locked() {
    const std::uint64_t pages = pragma_locked(page_count_);
    const std::uint64_t free_pages = pragma_locked(freelist_count_);
    return (pages > free_pages ? pages - free_pages : 0) * page_size_;
}

// max_bytes, and on a disk with less than min_free_bytes free no more than
// what the queue holds now: it stops growing and its oldest values make room
// for the new ones, so the disk keeps room for the removals (a write too)
// and for the rest of the system. The disk is looked at once a second.
std::uint64_t DurableQueue::byte_bound_locked() {
    std::uint64_t bound = max_bytes_;
    if (min_free_bytes_ == 0) return bound;
    const auto now = std::chrono::steady_clock::now();
    if (now - free_checked_ >= std::chrono::seconds(1)) {
        free_checked_ = now;
        std::uint64_t free_bytes = UINT64_MAX;
        if (free_space_) {
            free_bytes = free_space_();
        } else {
            struct statvfs st {};
            const std::string dir = std::filesystem::path(path_).parent_path().string();
            if (::statvfs(dir.empty() ? "." : dir.c_str(), &st) == 0) {
                free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
            }
        }
        const bool low = free_bytes < min_free_bytes_;
        if (low && !disk_low_) {
            reserve_bound_ = std::max<std::uint64_t>(used_bytes_locked(), 1);
            note_fault_locked("the disk of the queue " + path_ + " has " + std::to_string(free_bytes >> 20) +
                              " MiB free, less than the " + std::to_string(min_free_bytes_ >> 20) +
                              " MiB it keeps free: the queue grows no more, its oldest values make room");
        } else if (!low && disk_low_) {
            note_fault_locked("the disk of the queue " + path_ + " has room again (" +
                              std::to_string(free_bytes >> 20) + " MiB free)");
        }
        disk_low_ = low;
    }
    if (disk_low_) bound = bound == 0 ? reserve_bound_ : std::min(bound, reserve_bound_);
    return bound;
}

void DurableQueue::set_byte_bounds(std::uint64_t max_bytes, std::uint64_t min_free_bytes) {
    const std::lock_guard lock(mutex_);
    max_bytes_ = max_bytes;
    min_free_bytes_ = min_free_bytes;
    free_checked_ = {};
}

void DurableQueue::set_free_space_probe(std::function<std::uint64_t()> probe) {
    const std::lock_guard lock(mutex_);
    free_space_ = std::move(probe);
    free_checked_ = {};
}

std::uint64_t DurableQueue::bytes() {
    const std::lock_guard lock(mutex_);
    return db_ ? used_bytes_locked() : 0;
}

void DurableQueue::limit_pages(std::uint64_t pages) {
    const std::lock_guard lock(mutex_);
    page_limit_ = pages;
    if (db_) exec(("PRAGMA max_page_count=" + std::to_string(pages)).c_str());
}

}  // namespace nemlo::gateway
