#pragma once
// A value or one fixed English sentence: every engine operation answers this way.

#include <string>
#include <utility>
#include <variant>

namespace montaro {

struct Error {
    std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    // The error, moved out, to hand up unchanged.
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// Success without a value.
struct Unit {
    bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok() { return Unit{}; }

}  // namespace montaro

#define MONTARO_CONCAT_INNER(a, b) a##b
#define MONTARO_CONCAT(a, b) MONTARO_CONCAT_INNER(a, b)

// Hands a failed result's error up to the caller, whose own result type may differ:
//     MONTARO_TRY(write_all(fd, text));
#define MONTARO_TRY(expr)                                                        \
    do {                                                                         \
        auto MONTARO_CONCAT(montaro_try_, __LINE__) = (expr);                    \
        if (!MONTARO_CONCAT(montaro_try_, __LINE__).ok())                        \
            return std::move(MONTARO_CONCAT(montaro_try_, __LINE__)).take_error(); \
    } while (false)

// Declares `decl` from a result's value, or hands its error up:
//     MONTARO_TRY_ASSIGN(auto child, Child::start(std::move(command)));
#define MONTARO_TRY_ASSIGN(decl, expr)                                                  \
    auto MONTARO_CONCAT(montaro_try_, __LINE__) = (expr);                               \
    if (!MONTARO_CONCAT(montaro_try_, __LINE__).ok())                                   \
        return std::move(MONTARO_CONCAT(montaro_try_, __LINE__)).take_error();          \
    decl = std::move(MONTARO_CONCAT(montaro_try_, __LINE__)).value()
