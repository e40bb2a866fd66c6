// What the receiver lets in and how long it lets a connection be: the peers
// that may send (SERVER_ALLOW), the free-space floor below which new
// connections are closed (MIN_FREE), and the texts of the settings. Pure
// functions, so that the rules are tested apart from the sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace server {

// Addresses and CIDR ranges, IPv4 and IPv6, separated by commas or spaces:
// "192.168.1.0/24, 10.0.0.7 ::1". An IPv4 entry also matches the same
// address mapped into IPv6 (a dual-stack socket's IPv4 peers).
class AllowList {
public:
    // Empty when the text is a list; else what is wrong with it.
    std::string parse(const std::string& text);
    bool empty() const { return nets_.empty(); }
    bool allows(const sockaddr* peer, socklen_t len) const;

private:
    struct Net {
        bool v6;
        uint8_t addr[16];
        unsigned bits;
    };
    std::vector<Net> nets_;
};

// The peer's address as text ("192.168.1.20", "::1"); an IPv4 address mapped
// into IPv6 is given as IPv4.
std::string peer_text(const sockaddr* peer, socklen_t len);

// A free-space floor: bytes ("300M", "2G", "0") or a share of the file
// system ("5%"). Sizes take K, M, G, T (powers of 1024), with or without a
// trailing "iB" or "B".
struct Floor {
    uint64_t bytes = 0;
    double percent = -1; // >= 0: a share of the file system instead of bytes
    // The floor for a file system of `total` bytes.
    uint64_t of(uint64_t total) const;
};
std::optional<Floor> parse_floor(const std::string& text);

// "12.3 GiB", "512.0 MiB", "17 B".
std::string size_text(uint64_t bytes);
// "3 d 4 h", "2 h 5 min", "4 min 10 s".
std::string duration_text(double seconds);

} // namespace server
