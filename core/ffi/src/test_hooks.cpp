// Hooks exported only by the test build of the library (libmontaro_ffi_testing.so), never by
// the library that ships.

#include <cstdint>
#include <optional>
#include <string>

#include "job_handles.h"
#include "montaro/engine_abi.h"
#include "runtime.h"

extern "C" {

MONTARO_ENGINE_EXPORT void montaro_ffi_test_set_next_job_id(uintptr_t id) noexcept {
    montaro_ffi::jobs::set_next_id(id);
}

MONTARO_ENGINE_EXPORT int32_t montaro_ffi_test_job_count(uintptr_t id) noexcept {
    return montaro_ffi::jobs::count(id);
}

// The state byte of the job behind the id, or -1 when the id is not in the table.
MONTARO_ENGINE_EXPORT int32_t montaro_ffi_test_job_state(uintptr_t id) noexcept {
    auto job = montaro_ffi::jobs::adopt(id);
    return job ? job->job.state() : -1;
}

// A null folder goes back to the folder computed from the executable.
MONTARO_ENGINE_EXPORT void montaro_ffi_test_set_helper_folder(const char* folder) noexcept {
    try {
        montaro_ffi::Runtime::get().set_helper_folder(folder ? std::optional<std::string>(folder)
                                                             : std::nullopt);
    } catch (...) {
    }
}

// Nonzero: every operation that looks up the helper folder faults there, on its worker.
MONTARO_ENGINE_EXPORT void montaro_ffi_test_fault_helper_lookup(int32_t faults) noexcept {
    montaro_ffi::Runtime::get().set_helper_lookup_faults(faults != 0);
}

}  // extern "C"
