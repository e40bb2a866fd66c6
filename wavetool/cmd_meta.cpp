// wavetool meta: the SigMF description of capture records taken without one.
#include "recording/capture_meta.hpp"
#include "wavetool/commands.hpp"
#include "wavetool/records.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace wavetool {

namespace {

const char* meta_help = "Usage: wavetool meta --numdat N --dec D --trgdelay T [--trgsrc S] [--out F] [FILE]\n"
                        "Writes the SigMF description (JSON) of a file of capture records, as shotgrab\n"
                        "writes it with SHOTGRAB_META: one capture segment per record with its header\n"
                        "bytes and the board clock's stamp taken from the file, the last end marker as\n"
                        "trailing bytes, the sample rate, and how the records were taken. With it\n"
                        "beside the records (NAME.sigmf-meta for NAME.bin) the other commands place\n"
                        "each sample at its time from the trigger. The records' framing is proven\n"
                        "first; nothing is written for records framed wrong.\n"
                        "  --numdat N    samples per record (shotgrab's NumDat)\n"
                        "  --dec D       the decimation in force when they were taken\n"
                        "  --trgdelay T  the trigger delay in force (TrgDelayReg, as read back)\n"
                        "  --trgsrc S    the trigger source shotgrab was given (default 5)\n"
                        "  --out F       where to write it, replaced in one piece (default: standard\n"
                        "                output)\n";

std::string base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Records are read and proven before anything is written, so a framing error stops the command
// with no output.
int cmd_meta(int argc, char** argv)
{
    Opts o;
    if (const auto st = parse_options(argc, argv, {"numdat", "dec", "trgdelay", "trgsrc", "out"}, meta_help, o))
        return *st;
    // A zero --numdat or --dec, or a negative --trgdelay, counts here as not given; all three are
    // needed.
    if (!o.numdat || !o.dec || o.trgdelay < 0)
        return fail("meta needs --numdat N, --dec D and --trgdelay T: how the records were taken (see --help)");
    // The decimation is narrowed to uint32_t below, so a larger value would otherwise wrap.
    if (o.dec > UINT32_MAX)
        return fail("--dec must be at most 4294967295 (DecReg)");
    Input in;
    if (!in.open(o.path))
        return fail(in.err());
    // A non-empty answer is the message to fail with; it is checked before a single record is
    // read.
    if (const std::string same = output_is_input(o.out, in); !same.empty())
        return fail(same);
    RecordReader rr;
    if (!rr.open(in, o.numdat))
        return fail_input(in, rr.err());
    std::vector<recording::CaptureStamp> stamps;
    Record rec;
    // One capture stamp per record, from its board clock stamp, with the other fields false and
    // zero. The whole file's stamps are held until the end.
    while (rr.next(rec))
        stamps.push_back({rec.stamp, false, 0, 0});
    // next() is false both at the end and on a framing error; failed() tells them apart, so a bad
    // record anywhere stops the output.
    if (rr.failed())
        return fail_input(in, rr.err());

    recording::CaptureSetup s;
    s.numdat = o.numdat;
    s.dec = uint32_t(o.dec);
    s.trg_delay = uint32_t(o.trgdelay);
    s.trg_src = o.trgsrc;
    // Standard input has no name to give as the dataset, so the setup keeps its default.
    if (o.path != "-")
        s.dataset = base_name(o.path);
    // Without --out the description goes to standard output, and a failed write reports errno.
    if (o.out.empty()) {
        if (!recording::write_capture_meta(stdout, s, stamps.data(), stamps.size()))
            return fail(std::string("writing: ") + std::strerror(errno));
        return 0;
    }
    // An empty string means the file was written.
    const std::string err = recording::write_capture_meta_file(o.out, s, stamps.data(), stamps.size());
    if (!err.empty())
        return fail(o.out + ": " + err);
    return 0;
}

} // namespace wavetool
