/*
 * Two helpers for the grab tool: a write loop that stops once a signal has been recorded in
 * g_stop_sig, and a scan of a proc-style directory for a running streamer, found by its exe link.
 */
#include "shotgrab/grab.hpp"

#include <cstdlib>
#include <dirent.h>
#include <initializer_list>
#include <unistd.h>

namespace grab {

volatile sig_atomic_t g_stop_sig = 0;

void on_signal(int sig) { g_stop_sig = sig; }

int write_all(int fd, const void* p, size_t len)
{
    const char* c = static_cast<const char*>(p);
    while (len > 0) {
        // Checked before each write so a signal caught between partial writes ends the loop.
        if (g_stop_sig)
            return -1;
        const ssize_t w = ::write(fd, c, len);
        if (w < 0) {
            if (errno == EINTR && !g_stop_sig)
                continue;
            return -1;
        }
        c += w;
        len -= size_t(w);
    }
    return 0;
}

bool exe_is_streamer(const char* target)
{
    bool found = false;
    for (const char* name : {"/c/streaming", "/c/wavepump"}) {
        // only the first occurrence of a name counts
        const char* at = std::strstr(target, name);
        if (at) {
            const char next = at[std::strlen(name)];
            // The name must end the path or be followed by a space, so a longer name such as
            // /c/streaming2 does not match.
            found = found || next == '\0' || next == ' ';
        }
    }
    return found;
}

int streaming_running(const char* proc)
{
    DIR* d = ::opendir(proc);
    if (!d)
        return 0;
    int found = 0;
    while (!found) {
        const dirent* e = ::readdir(d);
        if (!e)
            break;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 1)
            continue; // 1, self, and the non-numeric entries
        char path[64];
        std::snprintf(path, sizeof path, "%s/%ld/exe", proc, pid);
        char target[512];
        // readlink does not terminate the text, so one byte is kept for the NUL; unreadable links
        // are skipped.
        const ssize_t n = ::readlink(path, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        found = exe_is_streamer(target) ? 1 : 0;
    }
    ::closedir(d);
    return found;
}

} // namespace grab
