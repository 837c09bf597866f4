/*
 * Checks the save and open functions of montaro_timeline against real files: which names are
 * accepted, what bytes and permissions reach the disk, which error a failure gives, and what
 * remains after a name clash, a race or a kill. The fixture supplies a fresh folder, and the tests
 * compare its sorted listing and raw contents with what a finished save should leave. Projects
 * come from one builder, so a stored file can be checked against the encoding of an equal project.
 * Hooks in durable::testing select the link fallback, record the steps of a save and fix the
 * temporary names. The fallback switch and the name hook stay set until changed, so they must be
 * put back before the next test.
 */
#include "montaro/timeline/project_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "montaro/timeline/durable_file.h"
#include "montaro/timeline/project.h"

namespace fs = std::filesystem;
using montaro_timeline::Clip;
using montaro_timeline::Marker;
using montaro_timeline::Project;

namespace {

// Compared in full with the text that save returns, so a reworded message there has to be changed
// here too.
constexpr const char* kBadName = "Enter a project name without path separators.";
constexpr const char* kExists = "A project with this name exists. Choose another name.";

// A valid project of roughly `clips` * 200 bytes.
Project sample_project(int clips = 3) {
    Project p;
    for (int i = 0; i < clips; ++i) {
        Clip c;
        c.source.path = "/media/clip-" + std::to_string(i) + ".mp4";
        c.source.name = "Clip " + std::to_string(i);
        // Odd clips alone get a bookmark, so the default three clips cover both forms: clip 1 has
        // one, clips 0 and 2 do not.
        if (i % 2 == 1) c.source.bookmark = "bookmark-" + std::to_string(i);
        // The times keep in < out <= length: 1,000 to 4,000 ms of a 10,000 ms source.
        c.length_ms = 10'000;
        c.in_ms = 1'000;
        c.out_ms = 4'000;
        p.clips.push_back(c);
    }
    p.markers.push_back(Marker{"Intro", 500});
    p.cursor_ms = 1'234;
    return p;
}

class ProjectFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the real
        // folder name is known only after the call.
        std::string tmpl = (fs::temp_directory_path() / "montaro-projects-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Reset here because a failed ASSERT leaves the test body early and would otherwise carry
        // the fallback into the next test.
        montaro_timeline::durable::testing::force_link_fallback(false);
        fs::remove_all(dir_);
    }

    static void write_text(const std::string& path, const std::string& text) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller goes on to open it.
        std::ofstream(path, std::ios::binary) << text;
    }
    // Returns an empty string for a file that cannot be opened, so a missing file and an empty one
    // look alike here.
    static std::string read_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        // Directory iteration has no defined order; sorting by byte value makes the listing
        // comparable with a fixed list. Dots come before capitals, and capitals before small
        // letters.
        std::sort(out.begin(), out.end());
        return out;
    }
    bool has_temporary() const {
        for (const auto& n : names()) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix and ignores .tmp later in a name.
            if (n.rfind(".tmp", 0) == 0) return true;
        }
        return false;
    }

    std::string dir_;
};

TEST_F(ProjectFileTest, SaveWritesTheEncodedTextPrivatelyAndOpenReadsItBack) {
    const Project project = sample_project();
    auto path = montaro_timeline::save(dir_, "Summer trip", project);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, dir_ + "/Summer trip.montaro.json");
    EXPECT_EQ(read_text(*path), *project.encode());  // no trailing line break
    // Masking with perms::all drops the set-id and sticky bits, leaving the nine access bits,
    // which must be exactly 0600.
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // An exact listing also shows that no temporary file stayed behind.
    EXPECT_EQ(names(), std::vector<std::string>{"Summer trip.montaro.json"});

    auto opened = montaro_timeline::open(*path);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, project);

    // A folder given with a trailing solidus joins to the same path.
    auto again = montaro_timeline::save(dir_ + "/", "Second", project);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, dir_ + "/Second.montaro.json");
}

// A save that reports success has flushed the file before publishing it and the folder after,
// so the new name survives a power cut; both publishing paths keep that order.
TEST_F(ProjectFileTest, SaveFlushesTheFileThenPublishesThenFlushesTheFolder) {
    using montaro_timeline::durable::testing::Recorded;
    using montaro_timeline::durable::testing::Step;
    for (const bool link : {false, true}) {
        // Both ways of publishing are expected to record the same step list, the fallback
        // included, so one expectation serves both rounds.
        montaro_timeline::durable::testing::force_link_fallback(link);
        const std::string name = link ? "Linked" : "Renamed";
        montaro_timeline::durable::testing::StepRecorder recorder;
        auto path = montaro_timeline::save(dir_, name, sample_project());
        ASSERT_TRUE(path.ok()) << path.error();
        const auto& steps = recorder.steps;
        ASSERT_FALSE(steps.empty());
        // The descriptor and the temporary name differ from run to run. They are taken from the
        // first step, and the later steps must then refer to the same ones.
        const int fd = steps[0].fd;
        const std::string temp = steps[0].path;
        EXPECT_EQ(steps, (std::vector<Recorded>{{Step::create, fd, temp, ""},
                                                {Step::write, fd, "", ""},
                                                {Step::flush_file, fd, "", ""},
                                                {Step::rename, -1, temp, *path},
                                                {Step::flush_folder, -1, dir_, ""}}))
            << name;
    }
}

// The exclusive create is what keeps a file that happens to carry a drawn temporary name.
TEST_F(ProjectFileTest, SaveLeavesAFileUnderADrawnTemporaryNameAlone) {
    write_text(dir_ + "/.tmpAAAAAA", "planted");
    // Static storage lets the lambda use the counter without a capture. The separate assignment
    // restarts it when the test is repeated in one process.
    static int draws;
    draws = 0;
    // The first draw gives AAAAAA, which collides with the planted file; the next gives BBBBBB,
    // which is free. Hence exactly two draws are expected below.
    montaro_timeline::durable::testing::draw_names_with(
        [] { return std::string(6, draws++ == 0 ? 'A' : 'B'); });
    auto path = montaro_timeline::save(dir_, "Planted", sample_project());
    // Removed before the first ASSERT, since TearDown does not reset this hook and an early return
    // would leave it installed.
    montaro_timeline::durable::testing::draw_names_with(nullptr);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(draws, 2);
    EXPECT_EQ(read_text(dir_ + "/.tmpAAAAAA"), "planted");
    EXPECT_EQ(read_text(*path), *sample_project().encode());
    EXPECT_EQ(names(), (std::vector<std::string>{".tmpAAAAAA", "Planted.montaro.json"}));
}

// Runs a table of names through save. Refused names must all give the same message and add nothing
// to the folder; accepted ones must appear unchanged in the file name and open again.
TEST_F(ProjectFileTest, NameRules) {
    // 50 two-byte letters and 50 ASCII letters: 100 characters, 150 bytes.
    std::string at_limit;
    for (int i = 0; i < 50; ++i) at_limit += "\xC3\xA9";
    at_limit += std::string(50, 'a');
    // Pins the byte count of the longest accepted name. The next table entry adds one letter,
    // making 101 characters and 151 bytes, and must be refused.
    ASSERT_EQ(at_limit.size(), 150u);

    struct Case {
        std::string name;
        bool accepted;
    };
    // The entry with an embedded NUL passes its length of 3 explicitly; built from the literal
    // alone it would end at the NUL and become the acceptable name "a".
    const std::vector<Case> cases = {
        {at_limit, true},
        {at_limit + "b", false},
        {std::string(151, 'a'), false},
        {"", false},
        {" leading", false},
        {"trailing ", false},
        {"tab\t", false},
        {"\xC2\xA0no-break space", false},         // U+00A0 is white space
        {"ideographic space\xE3\x80\x80", false},  // U+3000
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a:b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"bad \xC3 byte", false},  // not UTF-8
        {"...", true},
        {".hidden", true},
        {"inner  spaces and ümlauts", true},
    };
    for (const auto& c : cases) {
        auto result = montaro_timeline::save(dir_, c.name, sample_project());
        if (c.accepted) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
            EXPECT_EQ(fs::path(*result).filename().string(), c.name + ".montaro.json");
            EXPECT_TRUE(montaro_timeline::open(*result).ok());
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), kBadName) << c.name;
        }
    }
    // One file for each of the four accepted entries: the name at the limit, the three dots, the
    // hidden name and the one with inner spaces.
    EXPECT_EQ(names().size(), 4u);
    EXPECT_FALSE(has_temporary());
}

TEST_F(ProjectFileTest, SavingTwiceUnderOneNameKeepsTheFirstFile) {
    for (bool link_fallback : {false, true}) {
        SCOPED_TRACE(link_fallback ? "link fallback" : "exclusive rename");
        montaro_timeline::durable::testing::force_link_fallback(link_fallback);
        // Each mode has its own name, so the second round does not run into the file left by the
        // first.
        const std::string name = link_fallback ? "Linked" : "Renamed";
        Project first = sample_project(1);
        auto path = montaro_timeline::save(dir_, name, first);
        ASSERT_TRUE(path.ok()) << path.error();
        const std::string before = read_text(*path);

        // Five clips against one give a different text, so an overwrite would show in the byte
        // comparison below.
        auto second = montaro_timeline::save(dir_, name, sample_project(5));
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error(), kExists);
        EXPECT_EQ(read_text(*path), before);
        EXPECT_FALSE(has_temporary());
    }
    EXPECT_EQ(names().size(), 2u);
}

// Goes through failures at different stages in one folder. The listing at the end must hold only
// the two entries the test itself made.
TEST_F(ProjectFileTest, SaveFailuresLeaveNoFile) {
    // Missing folder, and a "folder" that is a regular file.
    auto missing = montaro_timeline::save(dir_ + "/absent", "A", sample_project());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Could not create the project file.");
    write_text(dir_ + "/plain", "x");
    auto not_folder = montaro_timeline::save(dir_ + "/plain", "A", sample_project());
    ASSERT_FALSE(not_folder.ok());
    EXPECT_EQ(not_folder.error(), "Could not create the project file.");
    // An empty folder name must fail like a missing folder and not save into the working
    // directory.
    auto empty_folder = montaro_timeline::save("", "A", sample_project());
    ASSERT_FALSE(empty_folder.ok());
    EXPECT_EQ(empty_folder.error(), "Could not create the project file.");

    // An encoded text above 2 MiB: the encoder's message, and the temporary file is removed.
    Project huge = sample_project();
    // The label alone fills the limit of 2,097,152 bytes, so the JSON around it pushes the encoded
    // text over.
    huge.markers[0].label = std::string(montaro_timeline::kMaxProjectBytes, 'm');
    auto too_large = montaro_timeline::save(dir_, "Huge", huge);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "The project is too large.");

    // A target name that is taken by a folder counts as an existing project.
    fs::create_directory(dir_ + "/Taken.montaro.json");
    auto taken = montaro_timeline::save(dir_, "Taken", sample_project());
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), kExists);

    EXPECT_EQ(names(), (std::vector<std::string>{"Taken.montaro.json", "plain"}));
}

// Lets eight threads race for one name, twelve times in each publishing mode. One save must
// succeed, the other seven must report an existing project, and the published file must be
// complete.
TEST_F(ProjectFileTest, ConcurrentSavesUnderOneNameHaveExactlyOneWinner) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    const Project project = sample_project(20);
    for (bool link_fallback : {false, true}) {
        montaro_timeline::durable::testing::force_link_fallback(link_fallback);
        for (int round = 0; round < kRounds; ++round) {
            const std::string name =
                std::string(link_fallback ? "link-" : "rename-") + std::to_string(round);
            std::atomic<int> ready{0};
            // Each slot starts as a failure with its own text, so a thread that never stored its
            // result would fail the comparison with kExists. Threads write to separate elements
            // and need no lock.
            std::vector<montaro::Result<std::string>> results(kThreads, montaro::fail("not run"));
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                // The index is captured by value because the loop changes it while threads are
                // running; everything else is shared by reference.
                threads.emplace_back([&, t] {
                    // Start gate: each thread counts itself in and spins until all eight have
                    // arrived, so the saves overlap as far as possible.
                    ready.fetch_add(1);
                    while (ready.load() < kThreads) std::this_thread::yield();
                    results[t] = montaro_timeline::save(dir_, name, project);
                });
            }
            // Joining has to come before the results are read and before the locals the threads
            // refer to go out of scope.
            for (auto& th : threads) th.join();
            int winners = 0;
            for (const auto& r : results) {
                if (r.ok()) {
                    ++winners;
                } else {
                    EXPECT_EQ(r.error(), kExists);
                }
            }
            EXPECT_EQ(winners, 1) << name;
            auto opened = montaro_timeline::open(dir_ + "/" + name + ".montaro.json");
            ASSERT_TRUE(opened.ok()) << opened.error();
            EXPECT_EQ(*opened, project);
        }
    }
    EXPECT_FALSE(has_temporary());
    // Two modes of twelve rounds leave 24 files, one per name.
    EXPECT_EQ(names().size(), 2u * kRounds);
}

TEST_F(ProjectFileTest, OpenRefusesWhatIsNoReadableProjectFile) {
    const std::string valid = *sample_project().encode();
    write_text(dir_ + "/valid.montaro.json", valid);
    fs::create_directory(dir_ + "/folder.montaro.json");
    // A plain blocking open of a pipe for reading waits for a writer. None exists here, so such an
    // open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir_ + "/pipe.montaro.json").c_str(), 0600), 0);
    fs::create_symlink(dir_ + "/valid.montaro.json", dir_ + "/link.montaro.json");
    // The target is never created, so this link must be reported like a missing file.
    fs::create_symlink(dir_ + "/gone.montaro.json", dir_ + "/dangling.montaro.json");
    fs::create_symlink(dir_ + "/folder.montaro.json", dir_ + "/folder-link.montaro.json");

    constexpr size_t kLimit = montaro_timeline::kMaxProjectBytes;
    // Exactly 2 MiB of valid project followed by white space is read whole and accepted.
    write_text(dir_ + "/at-limit.json", valid + std::string(kLimit - valid.size(), ' '));
    // One byte more: the parser sees 2 MiB + 1 bytes.
    write_text(dir_ + "/over-limit.json", valid + std::string(kLimit + 1 - valid.size(), ' '));
    // This is not JSON either; the expected message shows that size is reported ahead of syntax.
    write_text(dir_ + "/ascii-huge.json", std::string(kLimit + 5000, 'a'));
    // The read stops after byte 2,097,153, the first byte of a two-byte letter.
    write_text(dir_ + "/cut-letter.json", std::string(kLimit, ' ') + "\xC3\xA9" + "tail");
    // In UTF-8 the byte E9 starts a three-byte sequence, but a quotation mark follows, so the text
    // is malformed although its JSON structure looks complete.
    write_text(dir_ + "/latin1.json", "{\"version\":1,\"export_name\":\"caf\xE9\"}");
    write_text(dir_ + "/not-project.json", "{\"hello\":[1,2,3]}");
    write_text(dir_ + "/empty.json", "");
    write_text(dir_ + "/draft.json",
               "{\"draft_saved_at\":[\"2024-01-01\"],\"version\":1,\"clips\":[],\"cursor_ms\":0}");

    struct Case {
        std::string file;
        std::string error;  // empty: opens
    };
    const std::vector<Case> cases = {
        {"valid.montaro.json", ""},
        {"link.montaro.json", ""},
        {"at-limit.json", ""},
        {"draft.json", ""},
        {"missing.montaro.json", "Could not open the project file."},
        {"dangling.montaro.json", "Could not open the project file."},
        {"folder.montaro.json", "Select a regular project file."},
        {"folder-link.montaro.json", "Select a regular project file."},
        {"pipe.montaro.json", "Select a regular project file."},
        {"over-limit.json", "The project is too large."},
        {"ascii-huge.json", "The project is too large."},
        {"cut-letter.json", "Could not read the project file."},
        {"latin1.json", "Could not read the project file."},
        {"not-project.json", "Invalid Montaro project."},
        {"empty.json", "Invalid Montaro project."},
    };
    for (const auto& c : cases) {
        auto result = montaro_timeline::open(dir_ + "/" + c.file);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << c.file << ": " << result.error();
        } else {
            ASSERT_FALSE(result.ok()) << c.file;
            EXPECT_EQ(result.error(), c.error) << c.file;
        }
    }
    EXPECT_EQ(*montaro_timeline::open(dir_ + "/link.montaro.json"), sample_project());
    // A device would read as empty, yet the message must be about the file type and not the
    // "Invalid Montaro project." that an empty regular file gets.
    auto device = montaro_timeline::open("/dev/null");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "Select a regular project file.");

    // The extra draft key is read past and not kept.
    auto draft = montaro_timeline::open(dir_ + "/draft.json");
    ASSERT_TRUE(draft.ok());
    EXPECT_EQ(*draft->encode(), "{\"version\":1,\"clips\":[],\"cursor_ms\":0}");
}

// A save killed at any moment leaves the complete file or no file under the project name.
TEST_F(ProjectFileTest, KilledSaveLeavesCompleteFileOrNone) {
    // Killing a process shows in the page cache as it would on disk, so a memory file system
    // serves and keeps the many syncs of this loop fast.
    std::error_code ec;
    // With the error code overload a missing /dev/shm gives false instead of throwing, and the
    // test stays in the ordinary temporary folder.
    if (fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) {
        // Removed before dir_ is replaced, because TearDown deletes only the folder that dir_
        // names at the end.
        fs::remove_all(dir_);
        std::string tmpl = "/dev/shm/montaro-projects-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    const Project project = sample_project(128);
    const std::string expected = *project.encode();
    // Kills are spread over a few saves' time, measured here, so they land in every step.
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(montaro_timeline::save(dir_, "measure", project).ok());
    const long save_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - before)
                             .count();
    // The fixed seed repeats the generator's sequence, but the delays still vary with the measured
    // save time that sets their range.
    std::mt19937 random(20240611);
    int saved = 0;
    int stranded = 0;  // rounds killed between creating and publishing a temporary file
    for (int kill = 0; kill < 50; ++kill) {
        const std::string round_dir = dir_ + "/round-" + std::to_string(kill);
        fs::create_directory(round_dir);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child saves under new names p0, p1 and so on until it is killed, and reports once
        // through the pipe after p0. It leaves by _exit so that it does not run the exit handlers
        // or flush the buffers inherited from the test process.
        if (child == 0) {
            close(fds[0]);
            for (int i = 0;; ++i) {
                (void)montaro_timeline::save(round_dir, "p" + std::to_string(i), project);
                if (i == 0 && write(fds[1], "s", 1) != 1) ::_exit(3);
            }
        }
        // The parent must drop its own write end; otherwise the read below would block forever if
        // the child died before reporting.
        close(fds[1]);
        // After its first save the child runs warm; kill it somewhere in the saves that follow.
        char first_saved;
        ASSERT_EQ(read(fds[0], &first_saved, 1), 1);
        close(fds[0]);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long>(0, 3 * save_us)(random)));
        // The leading colons are needed because the loop counter hides the function of the same
        // name.
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Waiting ensures that the child is gone and the folder no longer changes before it is
        // listed. Death by signal also rules out that the child had left by itself.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        for (const auto& entry : fs::directory_iterator(round_dir)) {
            const std::string name = entry.path().filename();
            if (name.rfind(".tmp", 0) == 0) {
                ++stranded;  // a crash may strand the scratch copy, never a project file
                continue;
            }
            ASSERT_EQ(read_text(entry.path()), expected) << name;
            ++saved;
        }
    }
    // Each of the 50 rounds contributes at least p0, which was finished before the child reported.
    EXPECT_GE(saved, 50);
    // Only recorded, not checked, because the number of kills that hit an unfinished save depends
    // on timing.
    RecordProperty("stranded_temporaries", stranded);
}

}  // namespace
