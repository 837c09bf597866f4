/*
 * Checks the base helpers one group at a time: path joining, number text, NUL detection, error
 * propagation and descriptor ownership. The small functions half, quarter_text and check_even
 * exist to drive the two TRY macros across differing result types. The descriptor test asks the
 * kernel through fcntl whether a descriptor is still open, rather than relying on Fd's own state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "montaro/base/fd.h"
#include "montaro/base/number_text.h"
#include "montaro/base/path.h"
#include "montaro/base/result.h"

namespace {

using montaro::Result;
using montaro::Status;

TEST(JoinPath, AddsOneSeparator) {
    struct Case {
        const char* folder;
        const char* name;
        const char* want;
    };
    for (const Case& c : {Case{"/tmp/a", "b.mp4", "/tmp/a/b.mp4"}, Case{"/tmp/a/", "b", "/tmp/a/b"},
                          Case{"", "b", "b"}, Case{"/", "b", "/b"},
                          Case{"rel/dir", "x y.json", "rel/dir/x y.json"}}) {
        EXPECT_EQ(montaro::join_path(c.folder, c.name), c.want) << c.folder << " + " << c.name;
    }
}

TEST(NumberText, IgnoresTheLocaleAndKeepsEveryDigit) {
    std::setlocale(LC_ALL, "vi_VN.UTF-8");
    EXPECT_EQ(montaro::decimal(0), "0");
    EXPECT_EQ(montaro::decimal(-12), "-12");
    // This and the int64 minimum below each take 20 characters, the longest 64-bit texts, within
    // decimal's 24-byte buffer.
    EXPECT_EQ(montaro::decimal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(montaro::decimal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(montaro::shortest(0.85), "0.85");
    EXPECT_EQ(montaro::shortest(-0.82), "-0.82");
    EXPECT_EQ(montaro::shortest(0.0), "0");
    // The locale is process-wide, so it is set back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

TEST(PathText, SeesAnEmbeddedNul) {
    EXPECT_FALSE(montaro::has_nul("/tmp/a.json"));
    // The explicit length 17 (11 + NUL + 5) keeps the bytes after the NUL; without it the string
    // would end at 11.
    EXPECT_TRUE(montaro::has_nul(std::string("/tmp/a.json\0/junk", 17)));
}

Result<int> half(int n) {
    if (n % 2 != 0) return montaro::fail("odd");
    return n / 2;
}

Result<std::string> quarter_text(int n) {
    MONTARO_TRY_ASSIGN(const int h, half(n));
    // Must stay on its own line: the macro names its temporary by __LINE__. For 6, h is 3 and this
    // step fails; 3 already fails above.
    MONTARO_TRY_ASSIGN(const int q, half(h));
    return montaro::decimal(q);
}

Status check_even(int n) {
    MONTARO_TRY(half(n));
    return montaro::ok();
}

TEST(Result, TryHandsTheFirstErrorUpUnchanged) {
    EXPECT_EQ(quarter_text(8).value(), "2");
    EXPECT_EQ(quarter_text(6).error(), "odd");
    EXPECT_EQ(quarter_text(3).error(), "odd");
    EXPECT_TRUE(check_even(4).ok());
    EXPECT_EQ(check_even(5).error(), "odd");
}

TEST(Fd, ClosesOnceWhenDroppedOrMoved) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        montaro::Fd a(raw);
        montaro::Fd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        montaro::Fd c;
        c = std::move(b);
        EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
    }
    // Only c still held the descriptor at the end of the block, so its destructor closed it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

    montaro::Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(d.close(), 0);
    EXPECT_FALSE(d.valid());
    // The first close left -1 behind, so a repeat answers 0 without a system call.
    EXPECT_EQ(d.close(), 0);
}

}  // namespace
