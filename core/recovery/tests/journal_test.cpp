/*
 * These tests run the journal's public functions against real files in a temporary folder, then
 * compare the resulting bytes, transactions and error texts. One test pins the literal JSON of a
 * commit, and the rest mostly build their expected bytes with rec::encode. Journals that commit
 * would never write are planted straight into the file, so recover and commit meet them as they
 * would after a crash or damage. The last tests leave the single thread: commits race each other,
 * the writer lock is broken by an exception, and a writing process is killed at random moments.
 */
#include "montaro/recovery/journal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "montaro/timeline/durable_file.h"
#include "montaro/timeline/json_read.h"

namespace fs = std::filesystem;
namespace rec = montaro_recovery;
using rec::Transaction;
using rec::Workspace;

namespace {

constexpr size_t kLimit = rec::kJournalLimit;

// The path is built before the name is moved from, so these two steps must keep their order. For
// "a" the path is "/media/a.mp4".
Workspace workspace(std::string name, uint64_t timestamp,
                    std::optional<std::string> timeline = {}) {
    Workspace w;
    w.path = "/media/" + name + ".mp4";
    w.name = std::move(name);
    w.timestamp_ms = timestamp;
    w.timeline = std::move(timeline);
    return w;
}

// Adds the line feed that encode leaves out, giving the exact bytes commit writes. Sequence and
// version are free, so a test can also build lines that replay must refuse.
std::string line(uint64_t sequence, const Workspace& w, uint32_t version = 1) {
    return rec::encode(Transaction{version, sequence, w}) + "\n";
}

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override { make_folder(fs::temp_directory_path()); }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces any earlier folder, which lets a test switch roots after SetUp. mkdtemp fills in
    // the X's inside the given buffer, so the template is a mutable string and dir_ takes it only
    // after the call succeeded.
    void make_folder(const fs::path& root) {
        if (!dir_.empty()) fs::remove_all(dir_);
        std::string tmpl = (root / "montaro-journal-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        journal_ = dir_ + "/workspace.jsonl";
    }
    // The loops below test atomicity against other threads and killed processes, which the
    // page cache already shows; a memory file system keeps their hundreds of syncs fast.
    void use_memory_folder() {
        // The error_code overload answers false instead of throwing where the path does not exist.
        // The test then simply stays in the folder SetUp made.
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) {
            make_folder("/dev/shm");
        }
    }

    // The stream is a temporary, destroyed at the end of the statement, so the bytes are written
    // and the file closed before the caller goes on. Any earlier content is truncated.
    void write_journal(const std::string& text) const {
        std::ofstream(journal_, std::ios::binary) << text;
    }
    std::string journal() const {
        std::ifstream in(journal_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Directory order is unspecified, so a comparison against more than one name has to sort
    // first.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        return out;
    }
    // Replay answers just the newest transaction, so each line is replayed as a journal of its
    // own. This checks that every line is readable but not that sequences rise from line to line;
    // callers compare those themselves.
    std::vector<Transaction> lines() const {
        std::vector<Transaction> out;
        const std::string text = journal();
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            // The slice includes the line feed, since replay would take a piece without one for a
            // torn tail and answer none.
            auto t = rec::replay(text.substr(start, end - start + 1));
            EXPECT_TRUE(t.ok() && t->has_value()) << text.substr(start, 200);
            if (t.ok() && *t) out.push_back(**t);
        }
        // After the loop, start is one past the last line feed, so it equals the size only when
        // nothing follows that feed.
        EXPECT_EQ(start, text.size()) << "torn tail";
        return out;
    }

    // Empty until make_folder first succeeds, which is how that method knows whether there is a
    // folder to remove.
    std::string dir_;
    std::string journal_;
};

TEST_F(JournalTest, FirstCommitCreatesFoldersAndWritesTheExactLine) {
    // Neither level exists yet, so commit has to create both.
    const std::string folder = dir_ + "/a/b";
    auto none = rec::recover(folder);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(folder));  // recover creates nothing

    Workspace w;  // empty path and name are stored as they are
    ASSERT_TRUE(rec::commit(folder, w).ok());
    std::ifstream in(folder + "/workspace.jsonl", std::ios::binary);
    // The two absent optionals are written differently: bookmark appears as null, while the
    // timeline key is left out altogether.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "{\"version\":1,\"sequence\":1,\"workspace\":{\"path\":\"\",\"name\":\"\","
              "\"bookmark\":null,\"timestamp_ms\":0}}\n");
    // The journal is the renamed temporary file, so it carries the mode that file was created
    // with: read and write for the owner, nothing for others.
    EXPECT_EQ(fs::status(folder + "/workspace.jsonl").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto back = rec::recover(folder);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, std::optional<Workspace>(w));
}

// A commit that reports success has flushed the new journal before it takes the old one's
// place and the folder after, so the rename itself survives a power cut.
TEST_F(JournalTest, CommitFlushesTheFileThenRenamesThenFlushesTheFolder) {
    namespace durable = montaro_timeline::durable;
    using durable::testing::Recorded;
    using durable::testing::Step;
    for (const char* name : {"first", "second"}) {  // a new journal, then one with a line kept
        // A new recorder for each pass, so the second commit's steps are not mixed with the
        // first's.
        durable::testing::StepRecorder recorder;
        ASSERT_TRUE(rec::commit(dir_, workspace(name, 1)).ok());
        std::vector<Recorded> steps = recorder.steps;
        // Kept lines and the new line may go in separate writes.
        steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
        ASSERT_FALSE(steps.empty());
        // The descriptor and temporary name differ from run to run, so they are taken from the
        // create step. The comparison then proves that the later steps act on that same file.
        const int fd = steps[0].fd;
        const std::string temp = steps[0].path;
        EXPECT_EQ(steps, (std::vector<Recorded>{{Step::create, fd, temp, ""},
                                                {Step::write, fd, "", ""},
                                                {Step::flush_file, fd, "", ""},
                                                {Step::rename, -1, temp, journal_},
                                                {Step::flush_folder, -1, dir_, ""}}))
            << name;
    }
    // Both passes committed to the same folder, so the second must have kept the first one's line.
    EXPECT_EQ(lines().size(), 2u);
}

// The exclusive create is what keeps a file that happens to carry a drawn temporary name.
TEST_F(JournalTest, CommitLeavesAFileUnderADrawnTemporaryNameAlone) {
    namespace durable = montaro_timeline::durable;
    std::ofstream(dir_ + "/.tmpAAAAAA", std::ios::binary) << "planted";
    // Static, so the lambda below can count with it without capturing anything. It is set to zero
    // separately because a static keeps its value if the test is repeated in one process.
    static int draws;
    draws = 0;
    // The first draw is "AAAAAA", which collides with the planted file, and each later draw is
    // "BBBBBB".
    durable::testing::draw_names_with([] { return std::string(6, draws++ == 0 ? 'A' : 'B'); });
    const auto committed = rec::commit(dir_, workspace("one", 1));
    // Undone before the first assertion that could leave the test, so later tests do not inherit
    // the fixed names.
    durable::testing::draw_names_with(nullptr);
    ASSERT_TRUE(committed.ok()) << committed.error();
    // One refused name and one accepted name; a count of 1 would mean the planted file had been
    // taken over.
    EXPECT_EQ(draws, 2);
    std::ifstream in(dir_ + "/.tmpAAAAAA", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "planted");
    EXPECT_EQ(journal(), line(1, workspace("one", 1)));
    auto names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".tmpAAAAAA", "workspace.jsonl"}));
}

TEST_F(JournalTest, CommitsAppendRisingSequencesAndRecoverAnswersTheNewest) {
    Workspace full =
        workspace("third", 3, std::string("{\"version\":1,\"clips\":[],\"cursor_ms\":0}"));
    full.bookmark = "bm \"quoted\"\n\xE1\xBA\xA1";  // escapes and UTF-8 survive the round trip
    ASSERT_TRUE(rec::commit(dir_, workspace("first", 1)).ok());
    ASSERT_TRUE(rec::commit(dir_, workspace("second", 2)).ok());
    ASSERT_TRUE(rec::commit(dir_, full).ok());

    auto all = lines();
    ASSERT_EQ(all.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].sequence, i + 1);
    EXPECT_EQ(all[0].workspace, workspace("first", 1));
    EXPECT_EQ(journal().find("timeline"), journal().rfind("timeline"));  // only the third
    auto back = rec::recover(dir_);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, std::optional<Workspace>(full));
    // Each temporary file became the journal by its rename, so no other name remains.
    EXPECT_EQ(entries(), std::vector<std::string>{"workspace.jsonl"});
}

TEST_F(JournalTest, ReplayAcceptsTornTailsCrLfGapsAndUnknownKeys) {
    const std::string a = line(1, workspace("a", 1));
    const std::string b = line(4, workspace("b", 4));
    const std::string c = line(9, workspace("c", 9));
    std::string crlf = b;
    // Inserting at size - 1 puts the carriage return just before the line feed. It stays in the
    // scanned line, where JSON counts it as white space.
    crlf.insert(crlf.size() - 1, "\r");
    const std::string extra =
        "{\"note\":[1,{\"x\":null}],\"version\":1,\"sequence\":12,\"workspace\":{\"path\":\"p\","
        "\"name\":\"n\",\"timestamp_ms\":5,\"timeline\":null,\"more\":1,\"more\":2}}\n";

    // An empty `newest` means that replay succeeds and finds no transaction, which is different
    // from failing.
    struct Case {
        std::string bytes;
        std::optional<uint64_t> newest;
    };
    // The sequences 1, 4 and 9 leave gaps, which is allowed because a scan asks only that each be
    // greater than the one before. A torn copy of b after a leaves 1 as the newest.
    const std::vector<Case> cases = {
        {"", std::nullopt},       {a.substr(0, a.size() - 1), std::nullopt},  // no line feed at all
        {a + b.substr(0, 20), 1}, {a + b + c, 9},
        {a + crlf + c, 9},        {"  " + a + " \t" + b, 4},  // JSON white space around a record
        {a + extra, 12},
    };
    for (const auto& c : cases) {
        auto r = rec::replay(c.bytes);
        ASSERT_TRUE(r.ok()) << c.bytes << r.error();
        ASSERT_EQ(r->has_value(), c.newest.has_value()) << c.bytes;
        if (c.newest) {
            EXPECT_EQ((*r)->sequence, *c.newest);
        }
    }
    // The line repeats the unknown key "more", which is tolerated; a repeated known key makes a
    // line unreadable, as the damaged cases show.
    auto with_extra = rec::replay(extra);
    ASSERT_TRUE(with_extra.ok());
    EXPECT_EQ((*with_extra)->workspace.bookmark, std::nullopt);  // missing optional key
    EXPECT_EQ((*with_extra)->workspace.timeline, std::nullopt);  // null optional key
}

TEST_F(JournalTest, TornLastLineIsDroppedByTheNextCommit) {
    const std::string good = line(1, workspace("a", 1)) + line(2, workspace("b", 2));
    // The 30 bytes hold no line feed, so the scan stops at sequence 2.
    write_journal(good + line(3, workspace("torn", 3)).substr(0, 30));
    auto back = rec::recover(dir_);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)->name, "b");

    ASSERT_TRUE(rec::commit(dir_, workspace("c", 3)).ok());
    // The kept part ends at the last line feed, so the torn bytes go. Sequence 3 is used again
    // because the torn line never counted.
    EXPECT_EQ(journal(), good + line(3, workspace("c", 3)));
}

TEST_F(JournalTest, NextSequenceFollowsTheNewestAcrossGaps) {
    write_journal(line(1, workspace("a", 1)) + line(4, workspace("b", 4)) +
                  line(9, workspace("c", 9)));
    // The next number is the newest plus one, 9 + 1 = 10, not the number of lines plus one, which
    // would be 4.
    ASSERT_TRUE(rec::commit(dir_, workspace("d", 10)).ok());
    auto all = lines();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back().sequence, 10u);
}

// A journal that cannot be replayed blocks both functions and is never rewritten.
TEST_F(JournalTest, DamagedJournalsFailAndStayUntouched) {
    const std::string good = line(1, workspace("a", 1));
    const std::string ws = "\"workspace\":{\"path\":\"p\",\"name\":\"n\",\"timestamp_ms\":1}";
    struct Case {
        std::string what;
        std::string bytes;
        std::string error;
    };
    // Lines that fail to parse or lack a well-typed key are unreadable; lines that parse but break
    // the version or sequence rules are unsupported. The version 4294967297 is 2^32 + 1 and would
    // pass as 1 if it were cut to 32 bits. In the last case the newest line is good, yet the bad
    // one ahead of it fails the whole replay.
    const std::vector<Case> cases = {
        {"empty line", good + "\n", rec::kUnreadable},
        {"not JSON", good + "garbage\n", rec::kUnreadable},
        {"two values", "{\"version\":1,\"sequence\":1," + ws + "} {}\n", rec::kUnreadable},
        {"missing workspace", "{\"version\":1,\"sequence\":1}\n", rec::kUnreadable},
        {"missing timestamp",
         "{\"version\":1,\"sequence\":1,\"workspace\":{\"path\":\"p\",\"name\":\"n\"}}\n",
         rec::kUnreadable},
        {"key twice", "{\"version\":1,\"sequence\":1,\"sequence\":2," + ws + "}\n",
         rec::kUnreadable},
        {"fractional sequence", "{\"version\":1,\"sequence\":2.0," + ws + "}\n", rec::kUnreadable},
        {"negative sequence", "{\"version\":1,\"sequence\":-2," + ws + "}\n", rec::kUnreadable},
        {"null path",
         "{\"version\":1,\"sequence\":1,\"workspace\":{\"path\":null,\"name\":\"n\","
         "\"timestamp_ms\":1}}\n",
         rec::kUnreadable},
        {"version above 32 bits", "{\"version\":4294967297,\"sequence\":1," + ws + "}\n",
         rec::kUnreadable},
        {"not UTF-8",
         good + "{\"version\":1,\"sequence\":2,\"workspace\":{\"path\":\"\xFF\","
                "\"name\":\"n\",\"timestamp_ms\":1}}\n",
         rec::kUnreadable},
        {"version 2", good + line(2, workspace("b", 2), 2), rec::kUnsupported},
        {"sequence 0", line(0, workspace("a", 0)), rec::kUnsupported},
        {"sequence repeated", line(5, workspace("a", 5)) + line(5, workspace("b", 5)),
         rec::kUnsupported},
        {"sequence falling", line(5, workspace("a", 5)) + line(3, workspace("b", 3)),
         rec::kUnsupported},
        {"bad line before good ones", "x\n" + good, rec::kUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_journal(c.bytes);
        auto recovered = rec::recover(dir_);
        ASSERT_FALSE(recovered.ok());
        EXPECT_EQ(recovered.error(), c.error);
        // Commit scans the old journal before it creates a temporary file, so a failure here
        // leaves neither changed bytes nor a stray file.
        auto committed = rec::commit(dir_, workspace("new", 7));
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.error(), c.error);
        EXPECT_EQ(journal(), c.bytes);
        EXPECT_EQ(entries(), std::vector<std::string>{"workspace.jsonl"});
    }
}

TEST_F(JournalTest, FileErrorsCarryTheSystemDescription) {
    // The journal name taken by a folder: opening works, reading does not.
    fs::create_directory(journal_);
    auto recovered = rec::recover(dir_);
    ASSERT_FALSE(recovered.ok());
    EXPECT_EQ(recovered.error(), std::strerror(EISDIR));
    auto committed = rec::commit(dir_, workspace("a", 1));
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), std::strerror(EISDIR));

    // The journal folder is a regular file.
    std::ofstream(dir_ + "/plain") << "x";
    // Commit makes the folders before it reads the journal, so this error comes from that step.
    auto into_file = rec::commit(dir_ + "/plain", workspace("a", 1));
    ASSERT_FALSE(into_file.ok());
    EXPECT_EQ(into_file.error(), std::strerror(ENOTDIR));
    auto below_file = rec::commit(dir_ + "/plain/sub", workspace("a", 1));
    ASSERT_FALSE(below_file.ok());
    EXPECT_EQ(below_file.error(), std::strerror(ENOTDIR));
}

TEST_F(JournalTest, SizeLimits) {
    // A line's JSON text is `overhead` bytes plus its ASCII timeline.
    const size_t overhead = rec::encode(Transaction{1, 2, workspace("big", 0, "")}).size();

    // Exactly 4 MiB of journal is read; one byte more is refused by both functions.
    const std::string first = line(1, workspace("a", 1));
    // The final 1 subtracted is the line feed: first + overhead + timeline + 1 comes to exactly
    // kLimit.
    std::string at_limit =
        first +
        line(2, workspace("big", 0, std::string(kLimit - first.size() - overhead - 1, 'x')));
    ASSERT_EQ(at_limit.size(), kLimit);
    write_journal(at_limit);
    auto recovered = rec::recover(dir_);
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_EQ((*recovered)->name, "big");

    // A lone space would otherwise pass as a torn tail, so the refusal can come only from the
    // size. Reading asks for up to kLimit + 1 bytes, which is enough to notice it.
    write_journal(at_limit + " ");
    recovered = rec::recover(dir_);
    ASSERT_FALSE(recovered.ok());
    EXPECT_EQ(recovered.error(), rec::kTooLong);
    auto blocked = rec::commit(dir_, workspace("c", 3));
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), rec::kTooLong);
    EXPECT_EQ(journal().size(), kLimit + 1);

    // The full journal rolls over: the next small commit starts the file again.
    write_journal(at_limit);
    // No byte is free beside the old lines, so they are all dropped. The sequence is still 3,
    // since the old journal was scanned before its lines were given up.
    ASSERT_TRUE(rec::commit(dir_, workspace("c", 3)).ok());
    EXPECT_EQ(journal(), line(3, workspace("c", 3)));

    // A line below 4 MiB fits alone; one of 4 MiB does not and changes nothing.
    const std::string before = journal();
    // With this timeline the JSON text is kLimit - 1 bytes and its line feed fills the file to
    // exactly kLimit. One more byte makes the text itself kLimit long, which commit refuses.
    const size_t largest = kLimit - 1 - overhead;
    auto too_large = rec::commit(dir_, workspace("big", 0, std::string(largest + 1, 'x')));
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), rec::kTransactionTooLarge);
    EXPECT_EQ(journal(), before);
    ASSERT_TRUE(rec::commit(dir_, workspace("big", 0, std::string(largest, 'x'))).ok());
    EXPECT_EQ(journal().size(), kLimit);
    // The refused commit used up no number, so 4 follows 3.
    EXPECT_EQ(lines().at(0).sequence, 4u);
}

TEST_F(JournalTest, RolloverKeepsOnlyTheNewLineAndItsSequence) {
    // About 4,000,000 bytes of journal, then a line of about 300,000 bytes.
    std::string old;
    uint64_t seq = 0;
    // Each line is a little over 200,000 bytes, so the loop stops after 19 lines, just above
    // 3,800,000.
    while (old.size() < 4'000'000 - 200'000) {
        ++seq;
        old += line(seq, workspace("old", seq, std::string(200'000, 'o')));
    }
    ++seq;
    // The 200 bytes held back leave room for the JSON around the timeline, so the total ends
    // slightly below 4,000,000. Adding 300,000 then passes the limit of 4,194,304.
    old += line(seq, workspace("old", seq, std::string(4'000'000 - old.size() - 200, 'o')));
    ASSERT_GT(old.size(), 3'990'000u);
    write_journal(old);
    const Workspace big = workspace("new", 1, std::string(300'000, 'n'));
    ASSERT_TRUE(rec::commit(dir_, big).ok());
    EXPECT_EQ(journal(), line(seq + 1, big));

    // Just under the limit the old lines are kept.
    ASSERT_TRUE(rec::commit(dir_, workspace("small", 2)).ok());
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].sequence, seq + 2);
}

TEST_F(JournalTest, ManyThreadsCommittingKeepEveryLineInOrder) {
    constexpr int kThreads = 8;
    constexpr int kCommits = 15;
    use_memory_folder();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCommits; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                // Each of the 120 lines is a little over 3,000 bytes, under 400,000 in all, so no
                // rollover can drop a line the test counts.
                if (!rec::commit(dir_, workspace(name, i, std::string(3000, 'a' + t))).ok()) {
                    ++failures;
                }
                // Readers in between must always see a whole journal.
                auto r = rec::recover(dir_);
                // This thread has just committed, so an empty answer is as much a failure as an
                // error.
                if (!r.ok() || !r->has_value()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    auto all = lines();
    ASSERT_EQ(all.size(), size_t{kThreads * kCommits});
    std::set<std::string> names;
    for (size_t i = 0; i < all.size(); ++i) {
        // Two commits that had read the same old journal would repeat a number or lose a line; an
        // unbroken run from 1 shows they took turns.
        EXPECT_EQ(all[i].sequence, i + 1);
        names.insert(all[i].workspace.name);
    }
    EXPECT_EQ(names.size(), all.size());
    EXPECT_EQ(entries(), std::vector<std::string>{"workspace.jsonl"});
}

TEST(WriterLockTest, AnExceptionInsideBreaksTheLockForGood) {
    rec::WriterLock lock;
    EXPECT_TRUE(lock.hold<montaro::Status>([] { return montaro::ok(); }).ok());
    // The failure is returned, not thrown, so hold reaches the statement that disarms its breaker.
    auto plain_failure = lock.hold<montaro::Status>([] { return montaro::fail("no"); });
    EXPECT_EQ(plain_failure.error(), "no");  // an ordinary error leaves the lock whole
    EXPECT_FALSE(lock.broken());

    // The exception skips that statement, so the breaker's destructor marks the lock broken as the
    // stack unwinds, and the exception still reaches the caller.
    EXPECT_THROW(
        lock.hold<montaro::Status>([]() -> montaro::Status { throw std::runtime_error("fault"); }),
        std::runtime_error);
    EXPECT_TRUE(lock.broken());
    bool ran = false;
    auto after = lock.hold<montaro::Status>([&] {
        ran = true;
        return montaro::ok();
    });
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), rec::kLockFailed);
    EXPECT_FALSE(ran);
}

// The process-wide lock is broken in a child process, so this test program keeps a whole one.
TEST(WriterLockDeathTest, BrokenWriterBlocksCommitAndRecover) {
    // This style starts the test program anew for the child instead of continuing from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir = (fs::temp_directory_path() / "montaro-journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_TRUE(rec::commit(dir, workspace("a", 1)).ok());
    EXPECT_EXIT(
        {
            try {
                (void)rec::WRITER.hold<montaro::Status>(
                    []() -> montaro::Status { throw std::bad_alloc(); });
            } catch (const std::bad_alloc&) {
            }
            auto c = rec::commit(dir, workspace("b", 2));
            auto r = rec::recover(dir);
            bool good = !c.ok() && c.error() == rec::kLockFailed && !r.ok() &&
                        r.error() == rec::kLockFailed;
            // The threadsafe style re-runs this test in the child, which made its own folder.
            fs::remove_all(dir);
            ::_exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The lock was broken in the child's memory alone, so recover still works here and finds the
    // commit made before the child started.
    auto r = rec::recover(dir);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->name, "a");
    fs::remove_all(dir);
}

// A writer killed at random moments leaves a journal that replays to the last or the
// next-to-last committed workspace, and the numbering carries on.
TEST_F(JournalTest, KilledWriterLeavesAReplayableJournal) {
    constexpr int kKills = 60;
    // timestamp_ms carries the sequence a commit expects, and the timeline is derived from it,
    // so the parent can check any recovered workspace for being whole.
    auto numbered = [](uint64_t n) {
        // Neighbouring numbers differ in both length and letter, so mixed or stale content would
        // not compare equal. For n = 27 the timeline is 2027 times 'b'.
        std::string timeline(2000 + n % 977, static_cast<char>('a' + n % 26));
        return workspace("w" + std::to_string(n), n, timeline);
    };
    use_memory_folder();
    std::mt19937 random(7);
    uint64_t last_reported = 0;
    // Kills are spread over a few commits' time, measured from the parent's own commits, so
    // they land in every step of a commit whatever the storage speed.
    auto commit_time = std::chrono::microseconds(500);
    int child_commits = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            auto start = rec::recover(dir_);
            if (!start.ok()) ::_exit(3);
            // The timestamp equals the sequence for every workspace written here, so the child
            // resumes where the journal stands.
            uint64_t n = *start ? (*start)->timestamp_ms : 0;
            // Commits are numbered from 1, so 0 cannot be mistaken for a reported commit.
            const uint64_t ready = 0;
            if (write(fds[1], &ready, sizeof ready) != sizeof ready) ::_exit(5);
            for (;;) {
                ++n;
                if (!rec::commit(dir_, numbered(n)).ok()) ::_exit(4);
                // The report follows the commit, so a kill between the two leaves one committed
                // workspace the parent never hears of. The check on seq allows for exactly that
                // one.
                if (write(fds[1], &n, sizeof n) != sizeof n) ::_exit(5);
            }
        }
        // While the parent held its own write end open, the draining loop below would never see
        // the end of the pipe and would hang.
        close(fds[1]);
        uint64_t n = 1;
        ASSERT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
        ASSERT_EQ(n, 0u);  // started and recovered; now kill it somewhere in its next commits
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, 4 * commit_time.count())(random)));
        ::kill(child, SIGKILL);
        // Numbers written before the kill stay in the pipe, so they are drained here until the
        // child's death closes its end. If none arrive, last_reported keeps the parent's own last
        // commit.
        while (read(fds[0], &n, sizeof n) == sizeof n) {
            last_reported = n;
            ++child_commits;
        }
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that left by itself hit an error; its exit code tells which: 3 for recover, 4
        // for commit, 5 for the pipe.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        // Read and replay are called directly because recover answers the workspace without its
        // sequence.
        auto bytes = rec::read(dir_);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        auto state = rec::replay(*bytes);
        ASSERT_TRUE(state.ok()) << state.error();
        uint64_t seq = *state ? (*state)->sequence : 0;
        ASSERT_TRUE(seq == last_reported || seq == last_reported + 1)
            << seq << " after " << last_reported;
        // A sequence of 0 means that nothing was committed yet, possible when the first child dies
        // early.
        if (seq > 0) {
            EXPECT_EQ((*state)->workspace, numbered(seq));
        }

        // The parent continues the numbering itself.
        auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(rec::commit(dir_, numbered(seq + 1)).ok());
        commit_time = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - before);
        auto recovered = rec::recover(dir_);
        ASSERT_TRUE(recovered.ok());
        EXPECT_EQ(*recovered, std::optional<Workspace>(numbered(seq + 1)));
        last_reported = seq + 1;
    }
    // The parent commits once per round, which accounts for 60 by itself; anything above that came
    // from children.
    EXPECT_GT(last_reported, uint64_t{kKills});  // the children did commit
    EXPECT_GT(child_commits, 0);
}

}  // namespace
