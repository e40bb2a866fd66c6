// The loss file's reader (recording::read_loss_file) on any file at the name
// a sidecar gives, in both modes, against a plain walk of the same bytes with
// the record rules (decode_loss_record, LossRecordOrder):
// - strict takes the file exactly when the header is ours and every record
//   the sidecar counts is there, whole, sound and in order after the
//   sidecar's own losses; it then adds each as a loss at its file index, and
//   its counts to the sidecar's; when it refuses, the sidecar is as it was
//   and the reason is given;
// - lenient takes what strict takes the same way, and otherwise the records
//   before the first bad one; its losses are in order in every case.
//
// The input: byte 0, the records the sidecar counts; byte 1, when not 0, a
// loss of the sidecar's own at file index 16 * byte 1 (its stream index
// 16 more); the rest, the loss file.
#include "board/wire.hpp"
#include "recording/counts.hpp"
#include "recording/loss_file.hpp"
#include "recording/sidecar_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "recording_loss_file: %s\n%s\n", what, detail.c_str());
    std::abort();
}

const std::string& folder()
{
    static const std::string d = [] {
        char t[] = "/tmp/fuzz-loss-file-XXXXXX";
        if (!::mkdtemp(t))
            fail("no scratch folder");
        return std::string(t);
    }();
    return d;
}

bool same(const std::vector<recording::Loss>& a, const std::vector<recording::Loss>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].sample_start != b[i].sample_start || a[i].lost != b[i].lost || a[i].exact != b[i].exact ||
            a[i].events != b[i].events || a[i].cause != b[i].cause)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    recording::SidecarData base;
    base.loss_file = "rec.losses";
    base.loss_records = data[0];
    if (data[1]) {
        recording::Loss l;
        l.sample_start = uint64_t(data[1]) * 16;
        l.lost = 16;
        l.cause = "count overrun";
        base.losses.push_back(l);
        base.lost = 16;
        base.events = 1;
        recording::Segment s;
        s.sample_start = l.sample_start;
        s.has_global_index = true;
        s.global_index = l.sample_start + 16;
        base.segments.push_back(s);
    }
    const uint8_t* file = data + 2;
    const size_t bytes = size - 2;
    const std::string path = folder() + "/rec.losses";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (bytes && ::write(fd, file, bytes) != ssize_t(bytes)) || ::close(fd) != 0)
        fail("cannot write the loss file");
    const std::string meta = folder() + "/rec.sigmf-meta";

    // the plain walk: what strict must decide
    const std::string header = recording::loss_file_header();
    std::string why;
    std::vector<recording::LossRecord> recs;
    if (bytes < header.size() || std::memcmp(file, header.data(), header.size()) != 0)
        why = "header";
    else if (bytes < header.size() + base.loss_records * recording::loss_record_size)
        why = "short";
    else {
        recording::LossRecordOrder order;
        order.any = !base.losses.empty();
        order.last_pos = order.any ? base.losses.back().sample_start : 0;
        order.last_behind =
            base.segments.empty() ? 0 : base.segments.back().global_index - base.segments.back().sample_start;
        for (uint64_t k = 0; k < base.loss_records && why.empty(); ++k) {
            recording::LossRecord r;
            why = recording::decode_loss_record(file + header.size() + k * recording::loss_record_size, r);
            if (why.empty())
                why = order.take(r);
            recs.push_back(r);
        }
    }

    recording::SidecarData strict = base;
    std::string err;
    const bool took = recording::read_loss_file(meta, recording::Mode::strict, strict, err);
    if (took != why.empty())
        fail(took ? "strict took a file the record rules refuse" : "strict refused a file the record rules take",
             why + " / " + err);
    if (!took) {
        if (err.empty() || !same(strict.losses, base.losses) || strict.lost != base.lost)
            fail("a refusal changed the sidecar or said nothing", err);
    } else {
        std::vector<recording::Loss> want = base.losses;
        uint64_t lost = base.lost, events = base.events;
        for (const recording::LossRecord& r : recs) {
            want.push_back(recording::loss_of(r));
            lost = recording::sat_add(lost, r.lost);
            events = recording::sat_add(events, r.events);
        }
        if (!same(strict.losses, want) || strict.lost != lost || strict.events != events)
            fail("strict's losses or counts are not the records'");
    }

    recording::SidecarData lenient = base;
    err.clear();
    recording::read_loss_file(meta, recording::Mode::lenient, lenient, err);
    if (took && (!same(lenient.losses, strict.losses) || lenient.lost != strict.lost))
        fail("lenient read a sound file otherwise than strict");
    for (size_t i = 1; i < lenient.losses.size(); ++i)
        if (lenient.losses[i].sample_start <= lenient.losses[i - 1].sample_start)
            fail("lenient's losses out of order");
    return 0;
}
