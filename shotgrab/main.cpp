// shotgrab: takes the oscilloscope, performs triggered captures, writes them
// to standard output and gives the oscilloscope back as it found it.
#include "board/map.hpp"
#include "board/report.hpp"
#include "recording/capture_meta.hpp"
#include "shotgrab/grab.hpp"
#include "shotgrab/params.hpp"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SHOTGRAB_META: gathers what the description of the records needs while
// the run goes, outside the hardware path.
struct MetaWitness {
    recording::CaptureLog log;
    recording::CaptureStamp pending;
    uint32_t dly = 0, numdat = 0;
    bool configured_ = false, torn_ = false;

    MetaWitness(uint32_t count, uint32_t numdat_) : log(count), numdat(numdat_) {}
    void configured(uint32_t d)
    {
        dly = d;
        configured_ = true;
    }
    void triggered(uint32_t counted, uint32_t trg_pos)
    {
        pending.has_written = true;
        pending.written_from = recording::written_from(numdat, dly, counted, trg_pos);
    }
    void latched(uint64_t clock)
    {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        pending.clock = clock;
        pending.has_time = recording::wall_clock_plausible(int64_t(ts.tv_sec));
        pending.sec = int64_t(ts.tv_sec);
        pending.nsec = uint32_t(ts.tv_nsec);
    }
    void written() { log.add(pending); }
    void torn() { torn_ = true; }
};

std::string dir_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name of the file that standard output writes, when it is a regular file
// in the same folder as the description: SigMF readers find it by that name.
std::string dataset_beside(const std::string& meta)
{
    struct stat st{};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    char target[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = '\0';
    char dir[PATH_MAX];
    if (!::realpath(dir_of(meta).c_str(), dir))
        return {};
    const std::string out = target;
    if (out[0] != '/' || dir_of(out) != dir)
        return {};
    return out.substr(out.rfind('/') + 1);
}

// The file at `path` is the one standard output writes (same device and
// inode, whatever the names).
bool is_stdout(const char* path)
{
    struct stat p{}, o{};
    return ::stat(path, &p) == 0 && ::fstat(STDOUT_FILENO, &o) == 0 && p.st_dev == o.st_dev && p.st_ino == o.st_ino;
}

// Writes the description after the run; a failure is said and changes
// nothing else. A run that never configured the scope took nothing to
// describe, one cut inside a record has no whole file to describe, and a text
// dump is not sample data.
void describe_records(const char* path, const grab::Params& p, const grab::Owner& owner, const MetaWitness& w)
{
    if (p.Verbose || !w.configured_ || w.torn_)
        return;
    if (w.log.failed()) {
        board::report("shotgrab: SHOTGRAB_META: %s not written: no memory for the records' time stamps\n", path);
        return;
    }
    recording::CaptureSetup s;
    s.numdat = uint32_t(p.NumDat);
    s.dec = p.Dec >= 0 ? uint32_t(p.Dec) : owner.saved_dec;
    s.trg_delay = w.dly;
    s.trg_src = p.TrgSrc;
    s.recorder = "shotgrab " WAVEPATH_VERSION;
    s.dataset = dataset_beside(path);
    const std::string err = recording::write_capture_meta_file(path, s, w.log.data(), w.log.size());
    if (!err.empty())
        board::report("shotgrab: SHOTGRAB_META: cannot write %s: %s\n", path, err.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    grab::Params p;
    if (const auto st = grab::parse_command_line(p, argc, argv))
        return *st;

    const char* meta = std::getenv("SHOTGRAB_META");
    if (meta && !*meta)
        meta = nullptr;
    // The description replaces the file at its name when the run ends: the
    // records' own file there would be lost. Refused before the scope is
    // taken or anything written.
    if (meta && !p.Verbose && is_stdout(meta)) {
        board::report("shotgrab: SHOTGRAB_META: %s is the file the records go to (standard output): refused, "
                      "nothing written\n",
                      meta);
        return 1;
    }

    auto* buf = static_cast<uint32_t*>(std::malloc(size_t(p.NumDat) * sizeof(uint32_t)));
    if (!buf) {
        board::report("[-] malloc failed\n");
        return 1;
    }

    // No SA_RESTART: a signal cuts a sleep or a write short and the loops see it.
    struct sigaction sa{};
    sa.sa_handler = grab::on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::sigaction(sig, &sa, nullptr);

    MetaWitness witness(meta ? p.Count : 0, uint32_t(p.NumDat));

    int ret = 1;
    board::GrabMap map;
    board::MemBus hw; // osc and lock stay null until both blocks are mapped
    grab::Owner owner;
    if (!board::grab_map(map)) {
        hw.osc = static_cast<volatile uint32_t*>(map.osc_ptr);
        hw.lock = static_cast<volatile uint32_t*>(map.lock_ptr);
        if (!grab::take_scope(hw, owner, [] { return grab::streaming_running() != 0; }))
            ret = meta ? grab::capture_run(hw, p, buf, STDOUT_FILENO, stdout, witness)
                       : grab::capture_run(hw, p, buf, STDOUT_FILENO, stdout);
    }

    // the end sequence, on every path
    if (hw.osc && hw.lock)
        grab::release_scope(hw, owner);
    board::grab_unmap(map);
    std::free(buf);
    if (meta)
        describe_records(meta, p, owner, witness);
    return ret;
}
