#pragma once
// The one owning file descriptor: closes itself, moves, never copies.

#include <cstdint>
#include <span>

namespace montaro {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1);
    // Closes now and answers close's own result (0 or an errno value), for callers that must
    // know whether buffered data reached the file.
    int close();

  private:
    int fd_ = -1;
};

// Fills `into` from `fd` at `offset` with pread, so the file offset is left alone. False when
// the file ends first or a read fails.
bool read_exact_at(int fd, uint64_t offset, std::span<unsigned char> into);

}  // namespace montaro
