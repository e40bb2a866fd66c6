// blast PORT BYTES: connects to 127.0.0.1:PORT, sends BYTES as fast as it can,
// closes its side and waits for the receiver to close. Prints the seconds from
// connect to the receiver's close, and from our close to the receiver's.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: blast PORT BYTES\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const unsigned long long total = std::strtoull(argv[2], nullptr, 10);
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = char(i * 2654435761u >> 13);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    using clk = std::chrono::steady_clock;
    const auto t0 = clk::now();
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return std::perror("connect"), 1;
    for (unsigned long long left = total; left > 0;) {
        const size_t n = left < buf.size() ? size_t(left) : buf.size();
        const ssize_t w = ::send(s, buf.data(), n, MSG_NOSIGNAL);
        if (w < 0)
            return std::perror("send"), 1;
        left -= size_t(w);
    }
    ::shutdown(s, SHUT_WR);
    const auto t_close = clk::now();
    char c;
    while (::recv(s, &c, 1, 0) > 0) {
    }
    const auto t1 = clk::now();
    std::printf("%.6f %.6f\n", std::chrono::duration<double>(t1 - t0).count(),
                std::chrono::duration<double>(t1 - t_close).count());
    return 0;
}
