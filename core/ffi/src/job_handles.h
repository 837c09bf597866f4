#pragma once
// The process-wide table of job handle ids: App holds ids and counts its references; the table
// keeps the job alive while any reference or running operation holds it.

#include <cstdint>
#include <memory>

#include "montaro/ffi/api.h"

namespace montaro_ffi::jobs {

// Ids run from 1 to kLastId and then start again at 1.
inline constexpr uintptr_t kLastId = 2147483600;

// A new running job with reference count 1; throws when the next id is still in use (the
// counter has advanced all the same).
uintptr_t create();
void retain(uintptr_t id);
void release(uintptr_t id);
// A share of the job behind the id, or null when the id is not in the table.
std::shared_ptr<ProxyJob> adopt(uintptr_t id);

// For tests: the next id that create hands out, and the reference count of an id (0 when absent).
void set_next_id(uintptr_t id);
int32_t count(uintptr_t id);

// The reference that App added for one call: adopted when the call is decoded, given back
// exactly once when the call is done, on every path.
class Adopted {
  public:
    Adopted() = default;
    explicit Adopted(uintptr_t id);
    Adopted(Adopted&& other) noexcept : id_(other.id_), job_(std::move(other.job_)) {
        other.id_ = 0;
    }
    Adopted& operator=(Adopted&&) = delete;
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    ~Adopted() { give_back(); }

    ProxyJob& job() const { return *job_; }
    void give_back() noexcept;

  private:
    uintptr_t id_ = 0;
    std::shared_ptr<ProxyJob> job_;
};

}  // namespace montaro_ffi::jobs
