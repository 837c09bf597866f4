#pragma once
// Numbers as text, never through the locale: the engine runs inside an app whose locale may
// write a decimal comma.

#include <charconv>
#include <string>
#include <type_traits>

namespace montaro {

// Decimal digits of an integer ("0", "-12", "18446744073709551615").
template <typename T>
    requires std::is_integral_v<T>
std::string decimal(T value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// The shortest decimal form that reads back as the same 64-bit float ("0.85", "-0.82", "0").
inline std::string shortest(double value) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

}  // namespace montaro
