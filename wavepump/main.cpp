// wavepump: streams the oscilloscope's ring buffer to a receiver over TCP.
#include "board/map.hpp"
#include "wavepump/frame_encoder.hpp"
#include "wavepump/pump.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The production seam: the mapped registers plus the connection.
struct BoardHw : board::MemBus {
    int connection = -1;
    bool framed = false;
    uint32_t format = wire::format_version; // of a framed stream
    pump::Counters cnt;                     // the statistics line of a failed send reads them
    pump::Framer framer;                    // the framed stream's queued events and position
    std::optional<int> send_words(uint32_t n)
    {
        if (framed)
            return framer.send(connection, n, cnt);
        return pump::send_all(connection, n, cnt);
    }
    void loss(uint32_t pos, uint64_t lost, bool exact, uint32_t cause)
    {
        if (framed)
            framer.queue_loss(pos, lost, exact, cause);
    }
    void end_drop(uint32_t pos, uint64_t n)
    {
        if (framed)
            framer.queue_end_drop(pos, n);
    }
    void dec_change(uint32_t pos, uint64_t ahead, uint32_t dec)
    {
        if (framed)
            framer.queue_dec_change(pos, ahead, dec);
    }
    void acq_clock(uint32_t pos, int64_t t)
    {
        if (framed)
            framer.queue_clock(pos, t);
    }
};
static_assert(pump::StreamHw<BoardHw>);

// STREAM_FORMAT: raw (the default), framed (format version 1, which every
// receiver of framed streams reads) or framed2 (version 2: framed plus the
// clock events, for receivers that know them; an older one refuses the
// stream at its start frame). Anything else ends with status 1.
std::optional<int> stream_format(bool& framed, uint32_t& format)
{
    const char* v = std::getenv("STREAM_FORMAT");
    const bool v2 = v && !std::strcmp(v, "framed2");
    framed = v && (v2 || !std::strcmp(v, "framed"));
    format = v2 ? wire::format_version_clock : wire::format_version;
    if (!v || !*v || framed || !std::strcmp(v, "raw"))
        return std::nullopt;
    board::report("[-] STREAM_FORMAT must be raw or framed, not '%s'\n", v);
    return 1;
}

// The framed stream opens with what the receiver needs to describe it; the
// board clock is latched the way the capture tool does it, then left running.
std::optional<int> send_start(BoardHw& hw, uint32_t send_min_len)
{
    pump::StartInfo info{};
    info.dec = pump::read_dec(hw);
    info.send_min_len = send_min_len;
    info.format = hw.format;
    if (hw.has_lock()) {
        hw.write(board::reg::CntCtrl, 3);
        const uint32_t lo = hw.read(board::reg::CntLo);
        const uint32_t hi = hw.read(board::reg::CntHi);
        hw.write(board::reg::CntCtrl, 2);
        info.board_clock = uint64_t(hi) << 32 | lo;
        info.clock_valid = true;
    }
    return hw.framer.send_start(hw.connection, info, hw.cnt);
}

void raise_priority()
{
    const int v = pump::nice_from_env(std::getenv("STREAM_NICE"));
    if (v != 0 && ::setpriority(PRIO_PROCESS, 0, v) != 0)
        board::report("[!] setpriority(%d) failed: %s (normal priority)\n", v, std::strerror(errno));
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        board::report("[!] mlockall failed: %s\n", std::strerror(errno));
    board::report("[+] nice %d\n", ::getpriority(PRIO_PROCESS, 0));
}

void install_stop_signals()
{
    // No SA_RESTART: a stop signal cuts a blocking send or sleep short.
    struct sigaction sa{};
    sa.sa_handler = pump::on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::puts("<host> <port> <send_min_len>");
        return 1;
    }
    hostent* he = ::gethostbyname(argv[1]);
    if (!he) {
        board::report("[-] Host not found: %s \n", argv[1]);
        return 1;
    }
    const uint32_t send_min_len = pump::parse_send_min_len(argv[3]);

    // static: the framed sender's event queue is no load for the stack
    static BoardHw hw;
    if (const auto st = stream_format(hw.framed, hw.format))
        return *st;

    // The board is mapped before we connect, so that a board we cannot map
    // never opens a connection: the receiver would keep it as an empty
    // recording. Nothing a receiver sees changes; the mapping's messages and
    // statuses are as ever, and a missing lock block is still said after the
    // priority line, where it always was.
    board::PumpMap map;
    if (const auto st = board::pump_map(map, hw.framed, true))
        return *st;
    hw.osc = static_cast<volatile uint32_t*>(map.osc_ptr);
    hw.lock = static_cast<volatile uint32_t*>(map.lock_ptr);
    // a socket that cannot be made fails as a connection does
    hw.connection = ::socket(AF_INET, SOCK_STREAM, 0);
    const int port = std::atoi(argv[2]);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port & 0xFFFF));
    std::memcpy(&addr.sin_addr, he->h_addr_list[0],
                size_t(he->h_length) < sizeof addr.sin_addr ? size_t(he->h_length) : sizeof addr.sin_addr);
    if (hw.connection < 0 || ::connect(hw.connection, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        board::report("[-] Error trying to connect to the host %s:%d\n", inet_ntoa(addr.sin_addr),
                      ntohs(addr.sin_port));
        if (hw.connection >= 0)
            ::close(hw.connection);
        return 1;
    }
    board::report("[+] Connected with %s:%d\n", inet_ntoa(addr.sin_addr), ntohs(addr.sin_port));

    raise_priority();
    install_stop_signals();
    std::memset(pump::buf_i, 0, sizeof pump::buf_i);
    board::pump_report_lock(map);

    if (hw.framed)
        if (const auto st = send_start(hw, send_min_len))
            return *st;
    pump::Loop s;
    s.send_min_len = send_min_len;
    pump::loop_start(hw, s);
    if (const auto st = pump::main_loop(hw, s, hw.cnt))
        return *st;

    if (s.cmd_stop)
        board::report("[+] stream_cmd = 0: stopping\n");
    if (s.buf_addr != 0 || hw.framed) // a framed stream also carries its last events
        if (const auto st = hw.send_words(s.buf_addr))
            return *st;
    if (hw.framed)
        if (const auto st = hw.framer.send_end(hw.connection, hw.cnt))
            return *st;
    board::pump_unmap(map);
    ::close(hw.connection);
    pump::print_stats(hw.cnt, "+ Finished sending");
    return 0;
}
