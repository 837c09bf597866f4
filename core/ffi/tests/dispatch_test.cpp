// The call codec and dispatch, through the exported entry points of the loaded library.

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_harness.h"

namespace montaro_ffi_test {
namespace {

// Drives the engine library through its exported calls with argument bytes built by hand, and
// compares the replies byte for byte or by their leading status byte. An asynchronous call answers
// on a port of its own, where the test waits for it; a synchronous call returns its reply
// directly, in memory that has to be given back to the engine. A live job id that goes into a call
// is first retained, because the call uses up one reference. Tests share one loaded copy of the
// library, except those that need the test hooks or shut posting down, which load a private one.
const std::string kEdit = R"({"op":"seek","position_ms":0})";

TEST(CallCodec, ArgumentsAndRepliesHaveTheirExactByteForms) {
    Engine& e = Engine::shipped();

    // Texts: length then bytes, the empty text as its length alone.
    EXPECT_EQ(Args().text("abc").bytes(), (Bytes{0x03, 0, 0, 0, 0x61, 0x62, 0x63}));
    // The outer parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(Args().text("").bytes(), (Bytes{0, 0, 0, 0}));

    // decode_preview of /a.mov at 1500 ms: these exact bytes decode (the answer is the
    // operation's own error, not a malformed call).
    Bytes preview = {0x06, 0,    0,    0, 0x2F, 0x61, 0x2E, 0x6D, 0x6F,
                     0x76, 0xDC, 0x05, 0, 0,    0,    0,    0,    0};
    // The error expected below depends on this file being absent. In the bytes above, the length 6
    // covers the path, and DC 05 followed by six zeros is 0x05DC = 1500 as a little-endian 64-bit
    // number.
    ASSERT_FALSE(std::filesystem::exists("/a.mov"));
    EXPECT_EQ(e.call(wire::op::decode_preview, preview),
              error_reply("Could not open the selected video."));

    // edit_timeline without a project: 00, then the edit text.
    Bytes no_project = {0x00};
    // The length is written out instead of using Args, so that the test does not lean on its own
    // encoder. It must match kEdit, 29 bytes or 0x1D; the assertion below catches an edit that
    // changes one without the other.
    no_project.insert(no_project.end(), {0x1D, 0, 0, 0});
    no_project.insert(no_project.end(), kEdit.begin(), kEdit.end());
    ASSERT_EQ(kEdit.size(), 0x1Du);
    EXPECT_EQ(e.call(wire::op::edit_timeline, no_project),
              view_reply(R"({"version":1,"clips":[],"cursor_ms":0})", 0));

    // With a project: 01, the project text, the edit text.
    std::string project = project_text({1000}, 0);
    // The project has one clip of 1000 ms and its cursor at 0, so seeking to 0 returns the same
    // text, followed by the duration 1000.
    Bytes with_project = Args().byte(1).text(project).text(kEdit).bytes();
    EXPECT_EQ(e.call(wire::op::edit_timeline, with_project), view_reply(project, 1000));

    // Any non-zero presence byte means present.
    Bytes presence_7 = Args().byte(7).text(project).text(kEdit).bytes();
    EXPECT_EQ(e.call(wire::op::edit_timeline, presence_7), view_reply(project, 1000));

    // A successful journal_timeline is the single byte 00; an existing_proxy that finds nothing
    // is 00 00.
    TempDir dir;
    EXPECT_EQ(e.call(wire::op::journal_timeline, Args().text(project).text(dir / "journal")),
              Bytes{0x00});
    std::string source = dir / "source.mov";
    // The temporary stream closes at the end of this statement, so the one-byte source is on disk
    // before the call looks for it. The proxies folder is never created, so there is nothing to
    // find.
    std::ofstream(source).put('x');
    EXPECT_EQ(e.call(wire::op::existing_proxy, Args().text(dir / "proxies").text(source)),
              (Bytes{0x00, 0x00}));
}

TEST(CallCodec, NewProxyJobAnswersItsIdAndTheSizeHint) {
    Engine& e = Engine::shipped();
    Bytes r = e.call_sync(wire::op::new_proxy_job, Bytes{});
    // 13 bytes are the status byte, eight bytes of id and four bytes of size hint; the hint starts
    // at offset 9 and 0x40 is 64.
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(r[0], wire::reply::success);
    EXPECT_EQ((Bytes{r.begin() + 9, r.end()}), (Bytes{0x40, 0, 0, 0}));
    // The reader keeps a reference to the bytes, so the reply has to stay alive as long as it is
    // used.
    ReplyReader rr(r);
    rr.byte();
    uintptr_t id = rr.u64();
    // Only a lower bound can be checked, since other tests in the same process may already have
    // taken ids from this shared copy.
    EXPECT_GE(id, 1u);
    // Gives back the reference that new_proxy_job handed to its caller.
    e.release(id);
}

// Every malformed call is an internal fault, whatever the kind of call.
struct Malformed {
    const char* what;
    int32_t op;
    Bytes args;
};

TEST(CallCodec, MalformedAsynchronousCallsAreFaultsAndRunNothing) {
    Engine& e = Engine::shipped();
    TempDir dir;
    std::string project = project_text({1000}, 0);
    std::string journal = dir / "journal";
    // The valid call that the text cases below are derived from. They keep its project text
    // intact, so decoding fails at the second text or after it.
    Bytes good = Args().text(project).text(journal).bytes();

    // The length promises 10 bytes but only 4 follow.
    Bytes truncated_text = Args().text(project).i32(10).raw({'/', 't', 'm', 'p'}).bytes();
    Bytes negative_length = Args().text(project).i32(-1).bytes();
    // C3 opens a two-byte sequence, and 28 is not a continuation byte. The length prefix is
    // correct, so only the encoding is at fault.
    Bytes invalid_utf8 = Args().text(project).text("\xC3\x28").bytes();
    // C0 AF spells the slash, 2F, in two bytes where one is enough, which UTF-8 forbids.
    Bytes overlong = Args().text(project).text("\xC0\xAF").bytes();
    // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 may not carry.
    Bytes surrogate = Args().text(project).text("\xED\xA0\x80").bytes();
    Bytes trailing = good;
    trailing.push_back(0);
    // Two of the four bytes of a length field.
    Bytes short_length = Args().text(project).raw({0x05, 0x00}).bytes();

    // The rows with a bad operation id carry the good arguments, and the rows with a bad job id
    // are complete otherwise, so the id alone causes the fault.
    const std::vector<Malformed> cases = {
        {"empty arguments", wire::op::journal_timeline, {}},
        {"text longer than the bytes left", wire::op::journal_timeline, truncated_text},
        {"negative text length", wire::op::journal_timeline, negative_length},
        {"invalid UTF-8", wire::op::journal_timeline, invalid_utf8},
        {"overlong UTF-8", wire::op::journal_timeline, overlong},
        {"UTF-8 surrogate", wire::op::journal_timeline, surrogate},
        {"one byte too many", wire::op::journal_timeline, trailing},
        {"length field cut short", wire::op::journal_timeline, short_length},
        {"presence byte only", wire::op::edit_timeline, {0x01}},
        {"u64 cut short", wire::op::timeline_position,
         Args().text(project).raw({1, 2, 3}).bytes()},
        {"unknown job id", wire::op::generate_proxy,
         Args().u64(0x7FFFFFFF).text(dir / "p").text(dir / "s").bytes()},
        {"job id 0", wire::op::render_timeline,
         Args().u64(0).text(project).text(dir / "r").text(dir / "o").bytes()},
        {"operation id 0", 0, good},
        {"operation id 19", 19, good},
        {"negative operation id", -4, good},
        {"synchronous id sent asynchronously", wire::op::new_proxy_job, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes r = e.call(c.op, c.args);
        // fault_text also demands that the text fills the rest of the reply exactly; a lost reply
        // comes back as empty bytes and fails here too.
        auto text = fault_text(r);
        ASSERT_TRUE(text.has_value());
        EXPECT_FALSE(text->empty());
    }
    // None of the journal calls ran.
    EXPECT_FALSE(std::filesystem::exists(journal));
    // The same arguments, well formed, do run.
    EXPECT_EQ(e.call(wire::op::journal_timeline, good), Bytes{0x00});
    EXPECT_TRUE(std::filesystem::exists(journal + "/workspace.jsonl"));
}

TEST(CallCodec, BadBufferLengthsAreFaultsAndTheBufferIsStillTaken) {
    Engine& e = Engine::shipped();
    // Four length bytes and eight of text make 12. The harness doubles its first 8 bytes to hold
    // them, so the real buffer has 16 and only the reported numbers are wrong.
    Bytes args = Args().text("/nowhere").bytes();
    struct Lengths {
        int32_t cap;
        int32_t len;
    };
    // In turn: negative length, negative capacity, length above capacity, and both negative. They
    // go to dispatch directly because send and call_sync report the true sizes.
    for (Lengths l : {Lengths{12, -1}, Lengths{-1, 12}, Lengths{12, 13}, Lengths{-5, -5}}) {
        SCOPED_TRACE(std::to_string(l.cap) + "/" + std::to_string(l.len));
        auto b = e.buffer(args);
        int64_t port = Mailbox::instance().new_port();
        e.dispatch(wire::op::open_timeline, port, b.ptr, l.cap, l.len);
        EXPECT_TRUE(fault_text(Mailbox::instance().wait(port)).has_value());

        // The first call has taken its buffer, so the second needs a new one.
        b = e.buffer(args);
        EngineReply r = e.dispatch_sync(wire::op::new_proxy_job, b.ptr, l.cap, l.len);
        // The reply is copied out before reply_free, after which its memory must not be read.
        EXPECT_TRUE(fault_text(Bytes(r.ptr, r.ptr + r.len)).has_value());
        e.reply_free(r.ptr, r.len);
    }
    // The leak checker of the sanitizer build reports any argument buffer not freed.
}

TEST(CallCodec, MalformedSynchronousCallsAreFaults) {
    Engine& e = Engine::shipped();
    uintptr_t id = e.new_job();
    // Building this table already retains the job twice, once for each change_proxy_job row, so
    // each row may be sent only once.
    const std::vector<Malformed> cases = {
        {"change_proxy_job without its action byte (8 bytes)", wire::op::change_proxy_job,
         Args().u64(e.pass(id)).bytes()},
        {"change_proxy_job with one byte too many (10 bytes)", wire::op::change_proxy_job,
         Args().u64(e.pass(id)).byte(2).byte(0).bytes()},
        {"media_job_progress with a short id", wire::op::media_job_progress, {1, 0, 0}},
        {"media_job_progress of an unknown id", wire::op::media_job_progress,
         Args().u64(0x7FFFFFF0).bytes()},
        {"new_proxy_job with an argument", wire::op::new_proxy_job, {0}},
        {"asynchronous id sent synchronously", wire::op::edit_timeline,
         Args().byte(0).text(kEdit).bytes()},
        {"unknown id", 77, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fault_text(e.call_sync(c.op, c.args)).has_value());
    }
    // The faulting change_proxy_job calls did not cancel the job, and gave their references back.
    EXPECT_EQ(e.progress(id), std::optional<uint8_t>(0));
    e.release(id);
    // The shipped library has no hook to read the count, so this shows it indirectly: one release
    // removes the job only if both faulting calls returned the references taken for them.
    EXPECT_EQ(e.progress(id), std::nullopt);
}

TEST(Dispatch, AdoptedReferencesAreGivenBackOnEveryPath) {
    // Reading the reference count needs the test build's hook.
    Engine& e = Engine::fresh_testing();
    TempDir dir;
    uintptr_t id = e.new_job();
    ASSERT_EQ(e.test_job_count(id), 1);

    // Decoding fails after the job id was read.
    EXPECT_TRUE(fault_text(e.call(wire::op::generate_proxy,
                                  Args().u64(e.pass(id)).text(dir / "p").bytes()))
                    .has_value());
    // Passing the id raised the count to 2. It is read as soon as the reply arrives, so the engine
    // has to drop its reference before it posts the reply.
    EXPECT_EQ(e.test_job_count(id), 1);
    EXPECT_TRUE(fault_text(e.call_sync(wire::op::change_proxy_job, Args().u64(e.pass(id)).bytes()))
                    .has_value());
    // Here the action byte is missing, so decoding again stops after the id.
    EXPECT_EQ(e.test_job_count(id), 1);

    // The operation answers an error.
    EXPECT_EQ(e.call(wire::op::generate_proxy,
                     Args().u64(e.pass(id)).text(dir / "p").text(dir / "missing.mov")),
              error_reply("Could not open the selected video."));
    EXPECT_EQ(e.test_job_count(id), 1);

    // A synchronous success.
    EXPECT_EQ(e.call_sync(wire::op::change_proxy_job, Args().u64(e.pass(id)).byte(0)),
              Bytes{0x00});
    EXPECT_EQ(e.test_job_count(id), 1);

    e.release(id);
    EXPECT_EQ(e.test_job_count(id), 0);
}

TEST(Dispatch, EveryCallOfABurstGetsExactlyOneReply) {
    Engine& e = Engine::shipped();
    std::vector<int64_t> ports;
    for (int i = 0; i < 200; ++i) {
        // A mix of good calls, errors and faults.
        switch (i % 4) {
            case 0:
                ports.push_back(
                    e.send(wire::op::edit_timeline, Args().byte(0).text(kEdit).bytes()));
                break;
            case 1:
                // A lone brace is a well-formed text argument but not valid JSON, so the operation
                // answers an error instead of a fault.
                ports.push_back(e.send(wire::op::edit_timeline, Args().byte(0).text("{").bytes()));
                break;
            case 2:
                ports.push_back(e.send(42, Bytes{}));
                break;
            default:
                // One byte cannot hold a text's four-byte length, so decoding fails.
                ports.push_back(e.send(wire::op::open_timeline, Bytes{1}));
                break;
        }
    }
    // Replies may arrive in any order; each call has its own port, so waiting in sending order
    // still pairs them correctly.
    for (size_t i = 0; i < ports.size(); ++i) {
        Bytes r = Mailbox::instance().wait(ports[i]);
        ASSERT_FALSE(r.empty());
        // The statuses repeat with the switch above: call 5 gives 5 % 4 = 1, an error, while
        // remainders 2 and 3 are faults.
        EXPECT_EQ(r[0], (std::array<uint8_t, 4>{0, 1, 3, 3})[i % 4]) << i;
    }
    // Counting starts only after every port has had its first reply, so a second one that has
    // arrived by then shows up as 2.
    for (int64_t port : ports) EXPECT_EQ(Mailbox::instance().count(port), 1u);
}

TEST(Dispatch, NoReplyIsPostedAfterTheShutdownCallback) {
    // The shutdown lasts for the whole loaded copy, so using the shared one would cost later tests
    // their replies.
    Engine& e = Engine::fresh_testing();
    EXPECT_EQ(e.call(wire::op::edit_timeline, Args().byte(0).text(kEdit))[0],
              wire::reply::success);
    void (*shutdown)() = e.shutdown_callback();
    ASSERT_NE(shutdown, nullptr);
    shutdown();
    // Uses send, because call would wait two minutes for a reply that is not coming and then
    // record a failure.
    int64_t port = e.send(wire::op::edit_timeline, Args().byte(0).text(kEdit).bytes());
    int64_t fault_port = e.send(99, Bytes{});
    // Synchronous calls still answer; the two asynchronous replies were dropped.
    EXPECT_EQ(e.call_sync(wire::op::new_proxy_job, Bytes{})[0], wire::reply::success);
    EXPECT_EQ(Mailbox::instance().count(port), 0u);
    EXPECT_EQ(Mailbox::instance().count(fault_port), 0u);
}

TEST(Bridge, BuffersGrowKeepingTheirBytes) {
    Engine& e = Engine::shipped();
    uint8_t* b = e.buffer_new(8);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(i + 1);
    // Resizing may move the buffer, so the old pointer is replaced by the returned one.
    b = e.buffer_resize(b, 4096);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
    EXPECT_EQ(e.buffer_new(-1), nullptr);
    // A buffer handed to a call belongs to the engine; this one goes with a call too.
    int64_t port = Mailbox::instance().new_port();
    // The capacity is the size after growing. The length 0 leaves open_timeline without its text,
    // which makes the call a fault.
    e.dispatch(wire::op::open_timeline, port, b, 4096, 0);
    EXPECT_TRUE(fault_text(Mailbox::instance().wait(port)).has_value());
    EXPECT_EQ(e.init_runtime(MONTARO_ENGINE_ABI_VERSION), 0);
    // Zero means the version was accepted; any version other than the library's own, here one
    // higher, must give something else.
    EXPECT_NE(e.init_runtime(MONTARO_ENGINE_ABI_VERSION + 1), 0);
}

}  // namespace
}  // namespace montaro_ffi_test
