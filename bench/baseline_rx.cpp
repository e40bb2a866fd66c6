// baseline_rx PORT: the least a receiver must do. Per connection a child
// receives into a 1 MiB buffer and writes each piece to a file, then closes.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[1 << 20];

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: baseline_rx PORT\n");
        return 2;
    }
    std::signal(SIGCHLD, SIG_IGN);
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[1])));
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 10) != 0)
        return std::perror("bind"), 1;
    for (unsigned n = 0;; ++n) {
        int c = ::accept(ls, nullptr, nullptr);
        if (c < 0)
            continue;
        if (::fork() == 0) {
            std::string name = "baseline-" + std::to_string(n) + ".bin";
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ssize_t r;
            while ((r = ::recv(c, buffer, sizeof buffer, 0)) > 0)
                if (::write(fd, buffer, size_t(r)) != r)
                    return 1;
            ::close(fd);
            ::close(c);
            return 0;
        }
        ::close(c);
    }
}
