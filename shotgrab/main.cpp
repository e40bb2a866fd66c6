// shotgrab: takes the oscilloscope, performs triggered captures, writes them
// to standard output and gives the oscilloscope back as it found it.
#include "board/map.hpp"
#include "board/report.hpp"
#include "shotgrab/grab.hpp"
#include "shotgrab/params.hpp"

#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

int main(int argc, char** argv)
{
    grab::Params p;
    if (const auto st = grab::parse_command_line(p, argc, argv))
        return *st;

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

    int ret = 1;
    board::GrabMap map;
    board::MemBus hw; // osc and lock stay null until both blocks are mapped
    grab::Owner owner;
    if (!board::grab_map(map)) {
        hw.osc = static_cast<volatile uint32_t*>(map.osc_ptr);
        hw.lock = static_cast<volatile uint32_t*>(map.lock_ptr);
        if (!grab::take_scope(hw, owner, [] { return grab::streaming_running() != 0; }))
            ret = grab::capture_run(hw, p, buf, STDOUT_FILENO, stdout);
    }

    // the end sequence, on every path
    if (hw.osc && hw.lock)
        grab::release_scope(hw, owner);
    board::grab_unmap(map);
    std::free(buf);
    return ret;
}
