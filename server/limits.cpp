/*
 * Holds the receiver's settings rules: an allow list of IPv4 and IPv6 networks matched against a
 * peer's socket address, a free-space floor in bytes or percent, and size and duration texts.
 * peer_bytes turns a socket address into raw address bytes, unwrapping IPv4-mapped IPv6, and both
 * allows and peer_text go through it. parse must fill the list before allows can match anything.
 */
#include "server/limits.hpp"

#include "cli/cli.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

namespace server {

namespace {

bool prefix_match(const uint8_t* a, const uint8_t* b, unsigned bits)
{
    // For bits=20: the first 2 bytes are compared whole, then the third under mask 0xF0. With
    // bits=128, rest is 0, so a[16] is never read.
    const unsigned whole = bits / 8, rest = bits % 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    if (!rest)
        return true;
    const uint8_t mask = uint8_t(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// The peer as 4 bytes (IPv4, also when mapped into IPv6) or 16; false for
// anything else.
bool peer_bytes(const sockaddr* peer, socklen_t len, bool& v6, uint8_t* out)
{
    // The length checks keep every read inside the address the caller passed.
    if (peer->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, 4);
        v6 = false;
        return true;
    }
    if (peer->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        const auto* a = &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a)) {
            std::memcpy(out, a->s6_addr + 12, 4);
            v6 = false;
        } else {
            std::memcpy(out, a->s6_addr, 16);
            v6 = true;
        }
        return true;
    }
    return false;
}

} // namespace

std::string AllowList::parse(const std::string& text)
{
    // A later parse replaces the list; after an error, nets_ keeps the entries parsed before the
    // bad one.
    nets_.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ',' || text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] != ',' && text[j] != ' ' && text[j] != '\t')
            ++j;
        const std::string item = text.substr(i, j - i);
        i = j;
        const size_t slash = item.find('/');
        const std::string addr = item.substr(0, slash);
        Net n{};
        n.v6 = addr.find(':') != std::string::npos;
        if (inet_pton(n.v6 ? AF_INET6 : AF_INET, addr.c_str(), n.addr) != 1)
            return "'" + item + "' is no IPv4 or IPv6 address";
        // Without a prefix, an entry matches one address only.
        const unsigned most = n.v6 ? 128 : 32;
        n.bits = most;
        if (slash != std::string::npos) {
            const std::string b = item.substr(slash + 1);
            char* end = nullptr;
            errno = 0;
            const unsigned long v = std::strtoul(b.c_str(), &end, 10);
            // strtoul takes a sign, so "-0" and "+24" are refused by the first-character test;
            // "33" on IPv4 exceeds most.
            if (b.empty() || *end || errno || b[0] == '-' || b[0] == '+' || v > most)
                return "'" + item + "' has no prefix length from 0 to " + std::to_string(most);
            n.bits = unsigned(v);
        }
        nets_.push_back(n);
    }
    if (nets_.empty())
        return "no address in it";
    return {};
}

bool AllowList::allows(const sockaddr* peer, socklen_t len) const
{
    bool v6 = false;
    uint8_t a[16];
    if (!peer_bytes(peer, len, v6, a))
        return false;
    // IPv4 entries match only IPv4 peers, including mapped ones, and IPv6 entries only IPv6 peers.
    for (const auto& n : nets_)
        if (n.v6 == v6 && prefix_match(a, n.addr, n.bits))
            return true;
    return false;
}

std::string peer_text(const sockaddr* peer, socklen_t len)
{
    bool v6 = false;
    uint8_t a[16];
    if (!peer_bytes(peer, len, v6, a))
        return "an unknown address";
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(v6 ? AF_INET6 : AF_INET, a, buf, sizeof buf))
        return "an unknown address";
    return buf;
}

uint64_t Floor::of(uint64_t total) const
{
    if (percent < 0)
        return bytes;
    // For total=200000 and percent=5, the floor is 10000 bytes.
    return uint64_t(double(total) * percent / 100);
}

std::optional<Floor> parse_floor(const std::string& text)
{
    // Requiring a leading digit refuses signs, spaces, ".5", "inf" and "nan", all of which strtod
    // would take.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno || !std::isfinite(v) || v < 0)
        return std::nullopt;
    std::string unit = end;
    Floor f;
    if (unit == "%") {
        if (v > 100)
            return std::nullopt;
        f.percent = v;
        return f;
    }
    for (const char* tail : {"iB", "B"})
        if (unit.size() > std::strlen(tail) && unit.ends_with(tail)) {
            unit.resize(unit.size() - std::strlen(tail));
            break;
        }
    double scale = 1;
    if (unit == "K" || unit == "k")
        scale = 1024.0;
    else if (unit == "M")
        scale = 1024.0 * 1024;
    else if (unit == "G")
        scale = 1024.0 * 1024 * 1024;
    else if (unit == "T")
        scale = 1024.0 * 1024 * 1024 * 1024;
    else if (!unit.empty() && unit != "B")
        return std::nullopt;
    const double b = v * scale;
    // The bound lies just under 2^64, so converting to uint64_t stays defined.
    if (b >= 1.8e19)
        return std::nullopt;
    f.bytes = uint64_t(b);
    return f;
}

std::string size_text(uint64_t bytes) { return cli::size_text(bytes); }

std::string duration_text(double seconds)
{
    char buf[48];
    const double s = seconds < 0 ? 0 : seconds;
    // The bound also keeps the conversion to uint64_t within range; negative durations were shown
    // as 0 above.
    if (s >= 1e9)
        return "more than 30 years";
    const uint64_t t = uint64_t(s);
    // Only the two largest units are shown: 93784 s gives "1 d 2 h".
    if (t >= 86400)
        std::snprintf(buf, sizeof buf, "%llu d %llu h", (unsigned long long)(t / 86400),
                      (unsigned long long)(t % 86400 / 3600));
    else if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%llu h %llu min", (unsigned long long)(t / 3600),
                      (unsigned long long)(t % 3600 / 60));
    else
        std::snprintf(buf, sizeof buf, "%llu min %llu s", (unsigned long long)(t / 60), (unsigned long long)(t % 60));
    return buf;
}

} // namespace server
