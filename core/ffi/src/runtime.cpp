#include "runtime.h"

#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "codec.h"
#include "dispatch.h"

namespace montaro_ffi {

// One thread per processor, first come first served, alive until exit. A call goes to the
// worker that became idle last: its caches and its heap still hold the previous call's
// memory, where a worker idle for longer would take it all from further away.
class Pool {
  public:
    Pool(Runtime& runtime, unsigned threads) : runtime_(runtime) {
        idle_.reserve(threads);  // no allocation while a worker waits
        for (unsigned i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
    }

    void push(int64_t port, std::unique_ptr<Work> work) {
        Worker* worker = nullptr;
        {
            std::lock_guard guard(lock_);
            if (idle_.empty()) {
                queue_.push_back(Item{port, std::move(work)});
                return;
            }
            worker = idle_.back();
            idle_.pop_back();
            worker->item = Item{port, std::move(work)};
        }
        worker->handed.notify_one();
    }

  private:
    struct Item {
        int64_t port;
        std::unique_ptr<Work> work;
    };

    // A worker waiting for a call, which the pool hands it directly.
    struct Worker {
        std::condition_variable handed;
        std::optional<Item> item;
    };

    Item next(Worker& self) {
        std::unique_lock guard(lock_);
        if (!queue_.empty()) {
            Item item = std::move(queue_.front());
            queue_.pop_front();
            return item;
        }
        idle_.push_back(&self);
        self.handed.wait(guard, [&self] { return self.item.has_value(); });
        Item item = std::move(*self.item);
        self.item.reset();
        return item;
    }

    void serve() {
        Worker self;
        // Kept from call to call: a large reply needs no new allocation the next time.
        Writer reply;
        for (;;) {
            Item item = next(self);
            // After shutdown nobody waits for a reply, and the process is tearing down the
            // libraries an operation would use: drop the work (its job references go with it).
            if (runtime_.replies_closed()) continue;
            run_queued(item.port, std::move(item.work), reply);
        }
    }

    Runtime& runtime_;
    std::mutex lock_;
    std::deque<Item> queue_;
    // Most recently idle last.
    std::vector<Worker*> idle_;
};

Runtime& Runtime::get() {
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::store_post_fn(EnginePostFn fn) noexcept {
    std::unique_lock guard(post_lock_);
    post_fn_ = fn;
}

void Runtime::close_replies() noexcept {
    std::unique_lock guard(post_lock_);
    closed_ = true;
}

bool Runtime::replies_closed() noexcept {
    std::shared_lock guard(post_lock_);
    return closed_;
}

void Runtime::post(int64_t port, const uint8_t* msg, int32_t len) noexcept {
    std::shared_lock guard(post_lock_);
    if (closed_ || post_fn_ == nullptr) return;
    post_fn_(port, msg, len);
}

Pool& Runtime::pool() {
    std::call_once(pool_once_, [this] {
        unsigned n = std::thread::hardware_concurrency();
        pool_ = new Pool(*this, n == 0 ? 1 : n);
    });
    return *pool_;
}

void Runtime::queue(int64_t port, std::unique_ptr<Work> work) {
    pool().push(port, std::move(work));
}

std::optional<std::string> Runtime::helper_folder() {
    std::lock_guard guard(helper_lock_);
    return helper_folder_;
}

void Runtime::set_helper_folder(std::optional<std::string> folder) {
    std::lock_guard guard(helper_lock_);
    helper_folder_ = std::move(folder);
}

}  // namespace montaro_ffi
