// The capture tool's register work on a scripted bus: taking and giving back
// the scope, and the capture cycle.
#include "script_bus.hpp"
#include "shotgrab/grab.hpp"
#include "util.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using board::Access;
using board::ScriptBus;
namespace reg = board::reg;

namespace {

// A bus whose n-th sleep raises a stop request, as a signal would.
struct TestHw : ScriptBus {
    // conf reads as the acquisition's status, whatever was written to it,
    // unless readings are queued
    uint32_t conf_status = board::conf_complete;
    // Logs the conf reading itself, so the access log looks the same as a scripted read; queued
    // conf readings and every other register go to the scripted bus.
    uint32_t read(const board::Reg& r)
    {
        if (r == reg::conf && pending(reg::conf) == 0) {
            log.push_back({'r', "conf", conf_status});
            return conf_status;
        }
        return ScriptBus::read(r);
    }
    // Stays at -1 unless a test sets it; the count starts at 0 and is incremented before the
    // comparison, so -1 never matches and no stop is raised.
    int signal_at_sleep = -1;
    int signal = 0;
    int sleeps = 0;
    // Counts every sleep and sets the shared stop flag on the chosen one. Code polling
    // grab::g_stop_sig after a sleep sees it as if a signal handler had run.
    int sleep_us(uint32_t us)
    {
        ScriptBus::sleep_us(us);
        if (++sleeps == signal_at_sleep)
            grab::g_stop_sig = signal;
        return 0;
    }
};

} // namespace

TEST(Ownership, BusyScopeIsRefusedWithoutAWrite)
{
    // Three nonzero StreamCmd values, one with only the top bit set; each must be refused the same
    // way, with the value quoted in the report.
    for (uint32_t cmd : {2u, 1u, 0x80000000u}) {
        TestHw hw;
        hw.set(reg::StreamCmd, cmd);
        grab::Owner o;
        testutil::Reports reports;
        // The streamer check answers false here, so the refusal comes from StreamCmd alone. A
        // refusal returns status 1 and records nothing in the owner.
        EXPECT_EQ(grab::take_scope(hw, o, [] { return false; }), 1);
        EXPECT_EQ(reports.take(), "shotgrab: el scope está ocupado (stream_cmd = " + std::to_string(cmd) +
                                      ": streaming u otro shotgrab)\n");
        EXPECT_TRUE(hw.writes().empty());
        EXPECT_EQ(o.scope_taken, 0);
        // A refused take leaves scope_taken at 0, so release has nothing to restore and must not
        // touch the bus.
        grab::release_scope(hw, o); // the end sequence: nothing to give back
        EXPECT_TRUE(hw.writes().empty());
    }
}

TEST(Ownership, RunningStreamerIsRefused)
{
    TestHw hw;
    grab::Owner o;
    testutil::Reports reports;
    // StreamCmd is left unset, so only the streamer check causes this refusal, and nothing is
    // written.
    EXPECT_EQ(grab::take_scope(hw, o, [] { return true; }), 1);
    EXPECT_EQ(reports.take(), "shotgrab: c/streaming está corriendo (Prepare Streaming): detenerlo antes\n");
    EXPECT_TRUE(hw.writes().empty());
}

TEST(Ownership, TakeOverOrder)
{
    TestHw hw;
    hw.set(reg::DecReg, 64);
    hw.set(reg::TrgDelayReg, 1234);
    grab::Owner o;
    // Success returns no status.
    ASSERT_EQ(grab::take_scope(hw, o, [] { return false; }), std::nullopt);
    // StreamCmd is checked and Dec and TrgDelay are saved before the scope is claimed by writing
    // 2, then a 50 ms pause follows. Saving after the claim would record values this tool may
    // already have changed.
    EXPECT_EQ(hw.accesses(), (std::vector<Access>{{'r', "StreamCmd", 0},
                                                  {'r', "DecReg", 64},
                                                  {'r', "TrgDelayReg", 1234},
                                                  {'w', "StreamCmd", 2},
                                                  {'s', "sleep", 50000}}));
    EXPECT_EQ(o.scope_taken, 1);
    EXPECT_EQ(o.saved_dec, 64u);
    EXPECT_EQ(o.saved_dly, 1234u);
}

// Release looks at StreamCmd again. If it still reads 2, everything is restored. If another
// process wrote 0, only Dec and TrgDelay are restored. Any other value leaves the scope untouched.
TEST(Ownership, ReleaseOutcomes)
{
    struct Case {
        std::vector<uint32_t> cmd_reads; // what StreamCmd reads at release
        std::vector<Access> writes;
        std::string msg;
    } cases[] = {
        {{2}, {{'w', "conf", 2}, {'w', "TrgDelayReg", 1234}, {'w', "DecReg", 64}, {'w', "StreamCmd", 0}}, ""},
        {{5, 0},
         {{'w', "TrgDelayReg", 1234}, {'w', "DecReg", 64}},
         "shotgrab: stream_cmd = 0 written by another process: Dec/TrgDelay restored\n"},
        {{5, 7}, {}, "shotgrab: stream_cmd changed by another process (7): scope not restored\n"},
    };
    for (auto& c : cases) {
        TestHw hw;
        // Each value is queued as one reading, so a second StreamCmd read at release gets the
        // second value.
        for (auto v : c.cmd_reads)
            hw.script(reg::StreamCmd, {v});
        // Taken, with Dec 64 and delay 1234 saved: the values each restore must write back.
        grab::Owner o{1, 64, 1234};
        testutil::Reports reports;
        grab::release_scope(hw, o);
        // The first release clears scope_taken, so a second call must add no writes or reports.
        grab::release_scope(hw, o); // runs once
        EXPECT_EQ(reports.take(), c.msg);
        EXPECT_EQ(hw.writes(), c.writes);
        EXPECT_EQ(o.scope_taken, 0);
    }
}

TEST(StreamerScan, MatchingRule)
{
    struct Case {
        const char* target;
        bool match;
    } cases[] = {
        {"/opt/c/streaming", true},
        {"/opt/c/wavepump", true},
        {"/root/c/streaming (deleted)", true},
        {"/opt/c/wavepump_old", false},
        {"/opt/c/streaming_v2", false},
        {"/opt/c/wavepump2", false},
        {"/opt/c/wavepump_x/c/wavepump", false}, // only the first occurrence counts
        {"/opt/c/streaming_x:/opt/c/wavepump", true},
        {"/opt/cc/wavepump", false},
        {"/usr/bin/wavepump", false},
        {"", false},
    };
    // A name counts only when streaming or wavepump sits right after a /c/ directory and is
    // followed by nothing, " (deleted)" or ":". Longer names, other directories and an empty
    // target fail.
    for (auto c : cases)
        EXPECT_EQ(grab::exe_is_streamer(c.target), c.match) << c.target;
}

TEST(StreamerScan, ProcTableEntries)
{
    // a made-up process table: entries 1 and self and non-numeric names are never examined
    namespace fs = std::filesystem;
    // The pid in the name keeps concurrent runs apart; remove_all clears what an earlier aborted
    // run left behind.
    fs::path dir = fs::temp_directory_path() / ("proc-" + std::to_string(getpid()));
    fs::remove_all(dir);
    // Only a symlink is made, so its target need not exist; the scan goes by the link text.
    auto entry = [&](const std::string& name, const std::string& exe) {
        fs::create_directories(dir / name);
        fs::create_symlink(exe, dir / name / "exe");
    };
    entry("1", "/opt/c/wavepump");
    entry("self", "/opt/c/wavepump");
    entry("12x", "/opt/c/wavepump");
    entry("40", "/usr/bin/bash");
    // Entries 1, self and 12x name a streamer but must be skipped, and 40 names another program,
    // so nothing is found yet.
    EXPECT_EQ(grab::streaming_running(dir.c_str()), 0);
    entry("41", "/opt/c/streaming");
    EXPECT_EQ(grab::streaming_running(dir.c_str()), 1);
    fs::remove_all(dir);
    EXPECT_EQ(grab::streaming_running(dir.c_str()), 0) << "an unreadable table counts as no streamer";
}

TEST(StreamerScan, RealProcessInstalledAsCWavepump)
{
    namespace fs = std::filesystem;
    // The copy's path ends in /c/wavepump, so the real process table shows a streamer name for a
    // harmless process.
    fs::path dir = fs::temp_directory_path() / ("inst-" + std::to_string(getpid())) / "c";
    fs::create_directories(dir);
    fs::copy_file("/bin/sleep", dir / "wavepump", fs::copy_options::overwrite_existing);
    // The scan of the real table must see no streamer before the spawn, or the later 1 proves
    // nothing.
    EXPECT_EQ(grab::streaming_running(), 0);
    const std::string prog = (dir / "wavepump").string();
    // sleep is given 5 seconds, far longer than the test keeps it alive.
    char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("5"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    // Gives the child 100 ms to exec, so its exe link names the copy and not this test binary.
    usleep(100000);
    EXPECT_EQ(grab::streaming_running(), 1);
    // Killed and reaped before the directory is removed, so no process is left behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir.parent_path());
}

namespace {

class Capture : public ::testing::Test {
protected:
    TestHw hw;
    grab::Params p;
    testutil::Reports reports;
    FILE* text = nullptr;
    int fd = -1;
    // The sample buffer capture_run fills, reused across runs.
    std::vector<uint32_t> buf = std::vector<uint32_t>(16384);

    void SetUp() override
    {
        // Table tests call SetUp again per row, so every member is reset here, not only at
        // construction.
        hw = TestHw{};
        p = {};
        // The stop flag is a global shared by all tests; a stale value would end the next capture
        // early.
        grab::g_stop_sig = 0;
        // StreamCmd 2 makes the scope read as held by this tool, so the loss checks during capture
        // pass.
        hw.set(reg::StreamCmd, 2);
        hw.set(reg::TrgDelayReg, 16364);
        for (uint32_t pos = 0; pos < board::ring_len; ++pos) {
            // Every ring word carries its position, in channel B scaled by 7, plus set high bits.
            // A sample from the wrong place, or one with the high bits left unmasked, shows up in
            // the output.
            hw.ring_a[pos] = pos | 0xFFFFC000;
            hw.ring_b[pos] = ((pos * 7) & 0x3FFF) | 0x12340000;
        }
        text = std::tmpfile();
        // A second temporary file gives the binary output its own descriptor, apart from the text
        // stream.
        fd = fileno(std::tmpfile());
    }
    void TearDown() override { grab::g_stop_sig = 0; }

    int run()
    {
        // Drops earlier reports, so err holds only what this capture reported.
        reports.take();
        int st = grab::capture_run(hw, p, buf.data(), fd, text);
        err = reports.take();
        return st;
    }
    std::string err;

    std::vector<uint8_t> output()
    {
        // The size comes from seeking to the end, and pread reads from offset 0 without moving the
        // file position again.
        std::vector<uint8_t> out(size_t(lseek(fd, 0, SEEK_END)));
        EXPECT_EQ(pread(fd, out.data(), out.size(), 0), ssize_t(out.size()));
        return out;
    }
    // index of the first access matching, from a position on
    size_t find(const Access& a, size_t from = 0)
    {
        for (size_t i = from; i < hw.log.size(); ++i)
            if (hw.log[i] == a)
                return i;
        return std::string::npos;
    }
    size_t count_reads(const char* name)
    {
        size_t n = 0;
        for (auto& a : hw.log)
            n += a.kind == 'r' && a.name == name;
        return n;
    }
};

} // namespace

TEST_F(Capture, DefaultsWaitForNineteenPreTriggerSamples)
{
    // Three readings below 19, then 19: the wait must poll four times.
    hw.script(reg::WeCnt, {0, 5, 18, 19});
    ASSERT_EQ(run(), 0) << err;
    // arm, then WeCnt polled until 19, then strobe and source
    const size_t arm = find({'w', "conf", 1});
    const size_t strobe = find({'w', "PreTrgStrobe", 1});
    ASSERT_NE(arm, std::string::npos);
    ASSERT_NE(strobe, std::string::npos);
    size_t polls = 0, sleeps = 0;
    // One sleep separates each unsatisfied reading from the next, so four polls bring three
    // sleeps.
    for (size_t i = arm; i < strobe; ++i) {
        polls += hw.log[i].name == "WeCnt";
        sleeps += hw.log[i].kind == 's';
    }
    EXPECT_EQ(polls, 4u);
    EXPECT_EQ(sleeps, 3u);
    // The strobe, the trigger source write and a 100 us pause follow each other with no access in
    // between.
    EXPECT_EQ(hw.log[strobe + 1], (Access{'w', "TrgSrcReg", 5}));
    EXPECT_EQ(hw.log[strobe + 2], (Access{'s', "sleep", 100}));
}

TEST_F(Capture, PreparationWritesInOrder)
{
    p.Dec = 8;
    p.TrgDelay = 300;
    p.ResetCounter = 1;
    p.NumDat = 100;
    ASSERT_EQ(run(), 0);
    // The scope is stopped and given 1000 us, the settings are written, and the delay is read
    // back. The counter is reset by writing 0 then 2, with a 10 ms pause before arming.
    const std::vector<Access> head = {
        {'w', "conf", 2},          {'s', "sleep", 1000},      {'w', "DecReg", 8},
        {'w', "TrgDelayReg", 300}, {'r', "TrgDelayReg", 300}, {'w', "CntCtrl", 0},
        {'w', "CntCtrl", 2},       {'s', "sleep", 10000},     {'w', "conf", 1},
    };
    auto got = hw.accesses();
    ASSERT_GE(got.size(), head.size());
    EXPECT_EQ(std::vector<Access>(got.begin(), got.begin() + long(head.size())), head);
    // pre_need 0: WeCnt is compared once, and no poll follows
    EXPECT_EQ(got[head.size()].name, "WeCnt");
    EXPECT_EQ(got[head.size() + 1], (Access{'w', "PreTrgStrobe", 1}));
}

TEST_F(Capture, NegativeSettingsLeaveTheirRegistersAlone)
{
    p.Dec = -1;
    p.TrgDelay = -1;
    p.TrgSrc = -1;
    p.NumDat = 50;
    hw.set(reg::TrgDelayReg, 20); // the App's delay: pre_need = 30
    // The delay read back is 20, so 30 samples are needed: one short reading, then the satisfied
    // one.
    hw.script(reg::WeCnt, {29, 30});
    ASSERT_EQ(run(), 0);
    for (auto& w : hw.writes())
        EXPECT_TRUE(w.name != "DecReg" && w.name != "TrgDelayReg" && w.name != "TrgSrcReg") << w.name;
    EXPECT_EQ(count_reads("WeCnt"), 2u);
}

TEST_F(Capture, CompletionRule)
{
    // source bits clear and not triggered: complete only with a positive source
    struct Case {
        int32_t trg_src;
        bool early;
    } cases[] = {{5, true}, {0, false}, {-1, false}};
    for (auto c : cases) {
        // The fixture is reused per row, so each row starts from fresh hardware and parameters.
        SetUp();
        p.TrgSrc = c.trg_src;
        p.NumDat = 10;
        p.TrgDelay = 100;
        hw.script(reg::TrgSrcReg, {0xE0, 0xE0, 0xE0});
        hw.script(reg::conf, {0x0, 0x0, 0x10});
        ASSERT_EQ(run(), 0);
        // With a positive source the first conf reading ends the wait. Otherwise the wait polls
        // until 0x10 arrives on the third reading.
        EXPECT_EQ(count_reads("conf"), c.early ? 1u : 3u) << c.trg_src;
    }
}

TEST_F(Capture, ReadsFromTrgWptAcrossTheWrap)
{
    p.NumDat = 10;
    p.TrgDelay = 100;
    p.Verbose = 1;
    // TrgWpt at 16380 with high bits set: the high bits must be masked, and 10 samples from 16380
    // run 16380 to 16383 and then 0 to 5.
    hw.set(reg::TrgWpt, 16380 | 0xFFFFC000);
    hw.set(reg::CntLo, 5);
    hw.set(reg::CntHi, 1);
    // Verbose mode lists to stdout; that listing is captured here only to keep it out of the test
    // output.
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(), 0);
    testing::internal::GetCapturedStdout(); // the listing
    std::string dump(size_t(ftell(text)), '\0');
    rewind(text);
    ASSERT_EQ(fread(dump.data(), 1, dump.size(), text), dump.size());
    // CntHi 1 and CntLo 5 make 1 × 2^32 + 5 = 4294967301.
    std::string want = "timestamp: 4294967301\n";
    const uint32_t pos[] = {16380, 16381, 16382, 16383, 0, 1, 2, 3, 4, 5};
    for (uint32_t p : pos) {
        char line[64];
        // Each line holds the position, then both channels after fix_sign.
        snprintf(line, sizeof line, "%5d %5d %5d\n", int(p), board::fix_sign(p), board::fix_sign((p * 7) & 0x3FFF));
        want += line;
    }
    EXPECT_EQ(dump, want + "\n");
}

TEST_F(Capture, BinaryRecordsAndClockLatch)
{
    p.NumDat = 3;
    p.TrgDelay = 100;
    p.Count = 2;
    hw.set(reg::TrgWpt, 7);
    hw.script(reg::CntLo, {0x11111111, 0x33333333});
    hw.script(reg::CntHi, {0x22222222, 0x44444444});
    ASSERT_EQ(run(), 0);
    // The clock is latched by writing 3 to CntCtrl right after TrgWpt is read. Low and high words
    // are read while latched, then 2 releases the latch.
    const size_t latch = find({'w', "CntCtrl", 3});
    ASSERT_NE(latch, std::string::npos);
    EXPECT_EQ(hw.log[latch - 1].name, "TrgWpt");
    EXPECT_EQ(hw.log[latch + 1], (Access{'r', "CntLo", 0x11111111}));
    EXPECT_EQ(hw.log[latch + 2], (Access{'r', "CntHi", 0x22222222}));
    EXPECT_EQ(hw.log[latch + 3], (Access{'w', "CntCtrl", 2}));
    auto out = output();
    // Each record holds a low and a high stamp word, 3 sample words and an end marker: 24 bytes,
    // two records.
    ASSERT_EQ(out.size(), 2u * (4 * 3 + 12));
    std::vector<uint32_t> words(out.size() / 4);
    // The words are compared in host byte order, as write_record writes them from memory.
    memcpy(words.data(), out.data(), out.size());
    auto w = [](uint32_t p) { return board::pack_signed_word(board::fix_sign(p), board::fix_sign((p * 7) & 0x3FFF)); };
    EXPECT_EQ(words, (std::vector<uint32_t>{0x11111111, 0x22222222, w(7), w(8), w(9), 0xFFFFFFFF, 0x33333333,
                                            0x44444444, w(7), w(8), w(9), 0xFFFFFFFF}));
}

// What a description of the records is told: the delay read back, each
// latched stamp, each record once written whole, and a record a failed write
// cut. The witness changes no access.
TEST_F(Capture, WitnessSeesEachRecord)
{
    // The witness gets one call per event: the delay read back, each trigger count and position,
    // each latched stamp, and whether the record was written whole or torn.
    struct Log {
        std::string* out;
        void configured(uint32_t d) { *out += "configured " + std::to_string(d) + "\n"; }
        void triggered(uint32_t n, uint32_t at)
        {
            *out += "triggered " + std::to_string(n) + " at " + std::to_string(at) + "\n";
        }
        void latched(uint64_t c) { *out += "latched " + std::to_string(c) + "\n"; }
        void written() { *out += "written\n"; }
        void torn() { *out += "torn\n"; }
    };
    p.NumDat = 3;
    p.TrgDelay = -1;
    p.Count = 2;
    hw.set(reg::TrgDelayReg, 4242);
    hw.script(reg::CntLo, {5, 7});
    hw.script(reg::CntHi, {1, 1});
    hw.script(reg::WeCnt, {7, 9});
    hw.script(reg::TrgWpt, {16380 | 0xFFFFC000, 5});
    std::string seen;
    reports.take();
    // The same capture, with a witness as the extra argument.
    ASSERT_EQ(grab::capture_run(hw, p, buf.data(), fd, text, Log{&seen}), 0);
    EXPECT_EQ(seen, "configured 4242\ntriggered 7 at 16380\nlatched 4294967301\nwritten\ntriggered 9 at 5\nlatched "
                    "4294967303\nwritten\n");
    const auto with_witness = hw.log;

    // the same run without one: the same accesses
    SetUp();
    p.NumDat = 3;
    p.TrgDelay = -1;
    p.Count = 2;
    hw.set(reg::TrgDelayReg, 4242);
    hw.script(reg::CntLo, {5, 7});
    hw.script(reg::CntHi, {1, 1});
    hw.script(reg::WeCnt, {7, 9});
    hw.script(reg::TrgWpt, {16380 | 0xFFFFC000, 5});
    ASSERT_EQ(run(), 0);
    // Both logs must match access for access, clock reads and sleeps included.
    EXPECT_EQ(hw.log, with_witness);

    // a write that fails cuts the record
    SetUp();
    p.NumDat = 3;
    p.TrgDelay = 100;
    // Linux's /dev/full fails every write with no space left, so the first record is cut.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    seen.clear();
    EXPECT_EQ(grab::capture_run(hw, p, buf.data(), full, text, Log{&seen}), 1);
    close(full);
    // On fresh hardware the trigger count, position and stamp all read 0; the failed write reports
    // torn instead of written.
    EXPECT_EQ(seen, "configured 100\ntriggered 0 at 0\nlatched 0\ntorn\n");
    // Discards the write error report so it cannot leak into a later check.
    reports.take();
}

TEST_F(Capture, LosingTheScope)
{
    struct Case {
        const char* where;
        int64_t numdat, trgdelay;
        std::vector<uint32_t> cmd; // StreamCmd readings in order
        size_t sleeps;             // poll sleeps before the loss is seen
    } cases[] = {
        // pre-trigger wait: checked at the 64th poll
        {"pre-trigger", 100, 0, {7, 7}, 63},
        // trigger wait: checked at the 128th poll, after the sleep that follows the source
        {"trigger", 10, 100, {9, 9}, 1 + 127},
        // after the copy
        {"copy", 10, 100, {3, 3}, 1},
    };
    for (auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.where);
        p.NumDat = int32_t(c.numdat);
        p.TrgDelay = int32_t(c.trgdelay);
        // conf then never reads complete, so only the StreamCmd check can end the trigger wait.
        if (std::string(c.where) == "trigger")
            hw.conf_status = 0; // never completes
        hw.set(reg::WeCnt, 0);  // pre-trigger wait never ends by itself
        // The first reading is the check at capture start; the second, changed value is the one
        // that aborts and is quoted.
        for (auto v : c.cmd)
            hw.script(reg::StreamCmd, {v});
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(err, "shotgrab: stream_cmd cambiado por otro proceso (" + std::to_string(c.cmd[1]) +
                           "): captura abortada\n");
        EXPECT_EQ(output().size(), 0u) << "nothing of the capture is written";
        size_t polls = 0;
        for (auto& a : hw.log)
            polls += a.kind == 's' && (a.value == 100 || a.value == 50);
        EXPECT_EQ(polls, c.sleeps);
    }
}

TEST_F(Capture, StopRequests)
{
    // a signal in the trigger wait, and one pending after the last record
    p.NumDat = 10;
    p.TrgDelay = 100;
    hw.conf_status = 0;
    // The fifth sleep falls inside the trigger wait, which never completes.
    hw.signal_at_sleep = 5;
    hw.signal = SIGINT;
    // The exit status is 128 plus the signal number: 128 + 2 = 130.
    EXPECT_EQ(run(), 130);
    EXPECT_EQ(err, "shotgrab: señal 2, terminando\n");
    EXPECT_EQ(output().size(), 0u);

    SetUp();
    p.NumDat = 10;
    p.TrgDelay = 100;
    hw.signal_at_sleep = 3; // the 100 us after the source: the capture completes, then the check
    hw.signal = SIGTERM;
    // 128 + 15 = 143 for SIGTERM, even though the capture itself completed.
    EXPECT_EQ(run(), 143);
    EXPECT_EQ(output().size(), 0u) << "write_all writes nothing once a stop is pending";
}

TEST(WriteAll, FullDeviceAndStop)
{
    grab::g_stop_sig = 0;
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    uint32_t w[4] = {};
    testutil::Reports reports;
    // A failed write returns 1 and reports the error text for the system's errno.
    EXPECT_EQ(grab::write_record(fd, 1, 2, w, 4), 1);
    EXPECT_EQ(reports.take(), "shotgrab: error de escritura en stdout: No space left on device\n");
    grab::g_stop_sig = SIGPIPE;
    // With a stop pending, the record is not written and the status is 128 + 13 = 141; the signal
    // is reported instead of the write error.
    EXPECT_EQ(grab::write_record(fd, 1, 2, w, 4), 141);
    EXPECT_EQ(reports.take(), "shotgrab: señal 13, terminando\n");
    grab::g_stop_sig = 0;
    close(fd);
}
