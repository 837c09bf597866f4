/*
 * Hands out numeric ids for shared jobs and counts the references held on each id, all under one
 * reader-writer lock. An id enters with count 1 and leaves when a release brings the count to 0.
 * Adopting an id takes a separate share of the job without changing the count, so a running call
 * can outlive the table entry.
 */
#include "job_handles.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "codec.h"

namespace montaro_ffi::jobs {

namespace {

struct Entry {
    std::shared_ptr<ProxyJob> job;
    int32_t count = 0;
};

struct Table {
    std::shared_mutex lock;
    std::unordered_map<uintptr_t, Entry> entries;
    uintptr_t next = 1;
};

// Never destroyed: worker threads and App's finalizers may still reach it while the process
// runs its static destructors.
Table& table() {
    static Table* t = new Table();
    return *t;
}

}  // namespace

uintptr_t create() {
    auto job = std::make_shared<ProxyJob>();
    Table& t = table();
    std::unique_lock guard(t.lock);
    uintptr_t id = t.next;
    // After 2147483600 comes 1, so the counter does not wrap to 0, which Adopted uses for "nothing
    // to give back".
    t.next = id >= kLastId ? 1 : id + 1;
    auto [it, inserted] = t.entries.try_emplace(id, Entry{std::move(job), 1});
    if (!inserted) throw std::runtime_error("The next job handle id is still in use.");
    return id;
}

void retain(uintptr_t id) {
    Table& t = table();
    std::unique_lock guard(t.lock);
    auto it = t.entries.find(id);
    // An id App does not hold is ignored; so is a count that would overflow.
    if (it == t.entries.end() || it->second.count == std::numeric_limits<int32_t>::max()) return;
    ++it->second.count;
}

void release(uintptr_t id) {
    std::shared_ptr<ProxyJob> last;  // dropped after the lock, outside the table
    Table& t = table();
    {
        std::unique_lock guard(t.lock);
        auto it = t.entries.find(id);
        if (it == t.entries.end()) return;
        // Count 2 becomes 1 and the entry stays; count 1 becomes 0 and the id is removed.
        if (--it->second.count > 0) return;
        last = std::move(it->second.job);
        t.entries.erase(it);
    }
}

std::shared_ptr<ProxyJob> adopt(uintptr_t id) {
    Table& t = table();
    std::shared_lock guard(t.lock);
    auto it = t.entries.find(id);
    if (it == t.entries.end()) return nullptr;
    return it->second.job;
}

void set_next_id(uintptr_t id) {
    Table& t = table();
    std::unique_lock guard(t.lock);
    t.next = id;
}

int32_t count(uintptr_t id) {
    Table& t = table();
    std::shared_lock guard(t.lock);
    auto it = t.entries.find(id);
    return it == t.entries.end() ? 0 : it->second.count;
}

Adopted::Adopted(uintptr_t id) : job_(adopt(id)) {
    if (!job_) throw MalformedCall("Malformed call: unknown job handle id.");
    id_ = id;
}

void Adopted::give_back() noexcept {
    if (id_ == 0) return;
    uintptr_t id = id_;
    // Cleared before the release, so a second call, the destructor's included, returns early. job_
    // is kept, so job() still works afterwards.
    id_ = 0;
    release(id);
}

}  // namespace montaro_ffi::jobs
