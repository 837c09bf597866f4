/*
 * Exercises the file helpers on a real folder: a caller creates a temporary file, writes it, then
 * publishes it under its final name or discards it. Each test has a folder of its own, made before
 * it and deleted after it, so counting the entries shows whether anything was left behind. The
 * helpers return 0 or an errno value, which the tests compare directly. The hooks that force the
 * link path and replace the drawn names outlast a single call, so they have to be put back after
 * use.
 */
#include "montaro/timeline/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace durable = montaro_timeline::durable;
namespace fs = std::filesystem;

namespace {

class DurableFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in the buffer itself, so it needs a writable string, and
        // dir_ can be set only after the call.
        std::string tmpl = (fs::temp_directory_path() / "montaro-durable-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Done here rather than in the test, so that it also happens when an ASSERT leaves the
        // test early.
        durable::testing::force_link_fallback(false);
        fs::remove_all(dir_);
    }

    static void write_text(const std::string& path, const std::string& text) {
        // The stream is a temporary, so it is closed, and the text handed to the system, before
        // the function returns.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts direct entries only, including names that begin with a dot.
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    std::string dir_;
};

TEST_F(DurableFileTest, TemporaryFilesAreExclusivePrivateAndNamedByPrefix) {
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        durable::TempFile t;
        ASSERT_EQ(durable::create_temp(dir_, ".tmp", ".part", t), 0);
        std::string name = fs::path(t.path).filename().string();
        // Four characters of prefix, six drawn ones and five of suffix make 15, so the drawn part
        // starts at index 4 and the suffix at 10.
        ASSERT_EQ(name.size(), 4u + 6u + 5u) << name;
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        EXPECT_EQ(name.substr(10), ".part");
        for (char c : name.substr(4, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
        names.insert(name);

        struct stat st;
        ASSERT_EQ(fstat(t.fd.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(fcntl(t.fd.get(), F_GETFD) & FD_CLOEXEC);
        // Closing the descriptor does not remove the file, so all 200 are still there to be
        // counted after the loop.
        t.fd.reset();
    }
    EXPECT_EQ(names.size(), 200u);  // each draw got a fresh file
    EXPECT_EQ(entries(), 200u);

    durable::TempFile missing;
    EXPECT_EQ(durable::create_temp(dir_ + "/absent", ".tmp", "", missing), ENOENT);
    EXPECT_FALSE(missing.fd.valid());
}

// Draws "AAAAAA", then "BBBBBB", "CCCCCC", ... counting from g_draws.
int g_draws = 0;
// The 27th draw gives "AAAAAA" again, so a test that uses this must stay well below 26 draws.
std::string draw_in_turn() {
    return std::string(6, static_cast<char>('A' + g_draws++ % 26));
}

TEST_F(DurableFileTest, ATakenNameIsLeftAloneAndAnotherIsDrawn) {
    for (const char* suffix : {"", ".part"}) {
        const std::string planted = dir_ + "/.tmpAAAAAA" + suffix;
        write_text(planted, "planted");
        // Starting again from A in both rounds makes the first draw hit the planted file, so
        // "BBBBBB" can only come from a second draw.
        g_draws = 0;
        durable::testing::draw_names_with(draw_in_turn);
        durable::TempFile t;
        const int err = durable::create_temp(dir_, ".tmp", suffix, t);
        // The hook is taken off before the ASSERT, which could otherwise leave the test with the
        // fixed names still in force; TearDown does not reset it.
        durable::testing::draw_names_with(nullptr);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(t.path, dir_ + "/.tmpBBBBBB" + suffix);
        ASSERT_EQ(durable::write_all(t.fd.get(), "new", 3), 0);
        EXPECT_EQ(read_text(planted), "planted");
        EXPECT_EQ(read_text(t.path), "new");
    }
}

TEST_F(DurableFileTest, DiscardClosesAndRemoves) {
    durable::TempFile t;
    ASSERT_EQ(durable::create_temp(dir_, "render-", "", t), 0);
    ASSERT_EQ(durable::write_all(t.fd.get(), "abc", 3), 0);
    durable::discard(t);
    EXPECT_FALSE(t.fd.valid());
    EXPECT_TRUE(t.path.empty());
    EXPECT_EQ(entries(), 0u);
}

// Both publishing paths must keep the promise never to replace an existing file.
class PublishExclusiveTest : public DurableFileTest, public ::testing::WithParamInterface<bool> {};

// Runs once for each publishing path; a true parameter forces the link. The published file must
// keep the owner-only permissions of the temporary one.
TEST_P(PublishExclusiveTest, PublishesOnceAndNeverReplaces) {
    durable::testing::force_link_fallback(GetParam());
    const std::string target = dir_ + "/project.json";

    durable::TempFile first;
    ASSERT_EQ(durable::create_temp(dir_, ".tmp", "", first), 0);
    ASSERT_EQ(durable::write_all(first.fd.get(), "first", 5), 0);
    ASSERT_EQ(durable::full_flush(first.fd.get()), 0);
    ASSERT_EQ(durable::publish_exclusive(first.path, target), 0);
    first.fd.reset();
    EXPECT_FALSE(fs::exists(first.path));  // the temporary name is gone after a link fallback
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    durable::TempFile second;
    ASSERT_EQ(durable::create_temp(dir_, ".tmp", "", second), 0);
    ASSERT_EQ(durable::write_all(second.fd.get(), "second", 6), 0);
    // A refused publish leaves the temporary file in place, so the caller has to discard it; the
    // count of one entry below depends on that.
    EXPECT_EQ(durable::publish_exclusive(second.path, target), EEXIST);
    EXPECT_TRUE(fs::exists(second.path));  // the caller still owns it
    durable::discard(second);
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(entries(), 1u);

    EXPECT_EQ(durable::publish_exclusive(dir_ + "/absent", dir_ + "/other"), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(RenameAndLink, PublishExclusiveTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Link" : "Rename"; });

TEST_F(DurableFileTest, PublishReplacingSwapsTheWholeFile) {
    const std::string target = dir_ + "/workspace.jsonl";
    // The old text is longer than the new one, so writing over it in place would leave a visible
    // tail.
    write_text(target, "old content that is longer");
    durable::TempFile t;
    ASSERT_EQ(durable::create_temp(dir_, ".tmp", "", t), 0);
    ASSERT_EQ(durable::write_all(t.fd.get(), "new", 3), 0);
    ASSERT_EQ(durable::publish_replacing(t.path, target), 0);
    t.fd.reset();
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(durable::flush_folder(dir_), 0);
    EXPECT_EQ(durable::flush_folder(dir_ + "/absent"), ENOENT);
}

TEST_F(DurableFileTest, ReadUpToStopsAtTheLimit) {
    const std::string path = dir_ + "/data";
    write_text(path, std::string(5000, 'x'));
    // Each limit opens the file again, so reading starts at byte 0. A limit above the size, 9000
    // against 5000, is no error and gives the whole file.
    for (size_t limit : {size_t{0}, size_t{1}, size_t{4999}, size_t{5000}, size_t{9000}}) {
        montaro::Fd fd;
        ASSERT_EQ(durable::open_read(path, fd), 0);
        std::string out;
        ASSERT_EQ(durable::read_up_to(fd.get(), limit, out), 0);
        EXPECT_EQ(out.size(), std::min<size_t>(limit, 5000));
    }
    montaro::Fd fd;
    EXPECT_EQ(durable::open_read(dir_ + "/absent", fd), ENOENT);
    ASSERT_EQ(durable::open_read(dir_, fd), 0);  // a folder opens but cannot be read
    std::string out;
    EXPECT_EQ(durable::read_up_to(fd.get(), 10, out), EISDIR);
}

TEST_F(DurableFileTest, MakeFoldersCreatesMissingParents) {
    EXPECT_EQ(durable::make_folders(dir_ + "/a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
    EXPECT_EQ(durable::make_folders(dir_ + "/a/b/c/"), 0);  // existing, trailing solidus
    write_text(dir_ + "/file", "x");
    // A plain file in the way gives ENOTDIR both as the last part of the path and as a parent.
    EXPECT_EQ(durable::make_folders(dir_ + "/file"), ENOTDIR);
    EXPECT_EQ(durable::make_folders(dir_ + "/file/sub"), ENOTDIR);
    EXPECT_NE(durable::make_folders(""), 0);
}

}  // namespace
