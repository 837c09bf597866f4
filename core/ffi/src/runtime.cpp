#include "runtime.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "dispatch.h"

namespace montaro_ffi {

// One thread per processor, first come first served, alive until exit.
class Pool {
  public:
    Pool(Runtime& runtime, unsigned threads) : runtime_(runtime) {
        for (unsigned i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
    }

    void push(int64_t port, std::unique_ptr<Work> work) {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(Item{port, std::move(work)});
        }
        ready_.notify_one();
    }

  private:
    struct Item {
        int64_t port;
        std::unique_ptr<Work> work;
    };

    void serve() {
        for (;;) {
            Item item;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [this] { return !queue_.empty(); });
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            // After shutdown nobody waits for a reply, and the process is tearing down the
            // libraries an operation would use: drop the work (its job references go with it).
            if (runtime_.replies_closed()) continue;
            run_queued(item.port, std::move(item.work));
        }
    }

    Runtime& runtime_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Item> queue_;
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
