// PC receiver: one child process per connection writes the stream, sign
// extended, into a new file named after the local time of the connection.
#include "server/stream_format.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t buffer_len = 1048576;
uint8_t buffer[buffer_len];

constexpr const char* ip = "0.0.0.0";
constexpr int default_port = 6000;

// Direct system writes: what was received is in the file even if this child is
// killed a moment later.
bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Creates the stream file without ever replacing an existing one: a name that
// is taken (two connections in one second, a clock set back) gets -2, -3, ...
int open_stream_file(const std::tm& t, std::string& name)
{
    for (unsigned n = 1;; ++n) {
        name = stream::file_name(t, n);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

void write_file(int connection)
{
    std::time_t now = std::time(nullptr);
    std::tm t = *std::localtime(&now);
    std::printf("[+] New incoming connection at %s\n", stream::time_of_day(t).c_str());

    std::string filename;
    int fd = open_stream_file(t, filename);
    if (fd < 0) {
        std::printf("[-] Error opening file");
        std::exit(1);
    }

    uint64_t offset = 0;
    for (;;) {
        ssize_t n = ::recv(connection, buffer, buffer_len, 0);
        if (n == 0)
            break; // the peer closed: the stream is complete
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // reset or other error: keep what was written
        }
        stream::sign_extend(buffer, size_t(n), offset);
        if (!write_all(fd, buffer, size_t(n))) {
            std::perror("[-] Error writing file");
            std::exit(1);
        }
        offset += uint64_t(n);
    }
    if (::close(fd) != 0) {
        std::perror("[-] Error writing file");
        std::exit(1);
    }
    std::printf("[+] File Written: %s\n", filename.c_str());
}

int listen_port()
{
    const char* s = std::getenv("SERVER_PORT");
    if (!s || !*s)
        return default_port;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || *end || v < 1 || v > 65535) {
        std::fprintf(stderr, "[-] SERVER_PORT must be a port number from 1 to 65535, not '%s'\n", s);
        std::exit(1);
    }
    return int(v);
}

// Errors that belong to the connection being accepted, not to the listener.
bool retry_at_once(int e)
{
    switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

int main()
{
    // Line-buffered progress even into a file or pipe, and flushed before each
    // fork, so that no child inherits and repeats a pending message.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int port = listen_port();

    int sockfd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sockfd < 0) {
        std::perror("[-] Error in socket");
        return 1;
    }
    std::puts("[+] Server socket created successfully.");

    sockaddr_in server_addr{};
    server_addr.sin_family = AF_INET;
    server_addr.sin_port = htons(uint16_t(port));
    server_addr.sin_addr.s_addr = inet_addr(ip);
    if (::bind(sockfd, reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr) < 0) {
        std::perror("[-] Error in bind");
        return 1;
    }
    std::puts("[+] Binding successfull.");
    if (::listen(sockfd, 10) != 0) {
        std::perror("[-] Error in listening");
        return 1;
    }
    std::puts("[+] Listening....");

    // Finished children are reaped by the kernel: no zombies, no handler.
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);

    sockaddr_in new_addr{};
    socklen_t addr_size = sizeof new_addr;
    for (;;) {
        addr_size = sizeof new_addr;
        int connection = ::accept(sockfd, reinterpret_cast<sockaddr*>(&new_addr), &addr_size);
        if (connection < 0) {
            const int e = errno;
            if (retry_at_once(e))
                continue;
            // Out of descriptors, buffers or memory (or a listener fault): say
            // so and let resources come free instead of spinning.
            errno = e;
            std::perror("[-] Error in accept");
            ::usleep(100000);
            continue;
        }
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGCHLD, &dfl, nullptr);
            ::close(sockfd);
            write_file(connection);
            ::close(connection);
            std::exit(0);
        }
        if (pid < 0)
            std::perror("[-] Error in fork");
        ::close(connection);
    }
}
