#pragma once

#include <unistd.h>

#include <utility>

namespace montaro::host {

// An open file descriptor, closed when dropped. Moved, never copied, never closed by hand.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : _fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    bool valid() const { return _fd >= 0; }
    int get() const { return _fd; }
    void reset() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd = -1;
};

}  // namespace montaro::host
