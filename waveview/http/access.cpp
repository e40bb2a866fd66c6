/*
 * Loads the viewer's access token from a file, first writing a new random one there when the file
 * is missing and the caller asks for that. The file must be a regular file that other users cannot
 * read, no larger than token_file_max. Its trimmed contents must be a long enough run of token
 * characters. same_secret() compares a presented token with it, and cookie_value() pulls one
 * cookie's value out of a Cookie header.
 */
#include "waveview/http/access.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wv {

namespace {

bool token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Creates `path` holding a new token; false with errno when it cannot (EEXIST:
// someone else made it first).
bool make_token(const std::string& path)
{
    // 32 random bytes, collected through short reads and EINTR, become 64 lowercase hex digits and
    // a newline.
    unsigned char raw[32];
    for (size_t got = 0; got < sizeof raw;) {
        const ssize_t r = ::getrandom(raw + got, sizeof raw - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        got += size_t(r);
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : raw) {
        // High nibble first, so the byte 0xa7 is written as "a7".
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    text += '\n';
    // O_EXCL: never through a link or into a file that is there already
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    // dirname() may write into its argument, so it is given a writable copy.
    std::vector<char> dir(path.begin(), path.end());
    dir.push_back('\0');
    struct stat ds{};
    // The mode passed to open is masked by the umask, so it is set again explicitly.
    bool ok = ::fchmod(fd, 0640) == 0; // whatever the umask
    // the folder's group, where this process may give it (as root, or as a member)
    if (ok && ::stat(::dirname(dir.data()), &ds) == 0 && ::fchown(fd, uid_t(-1), ds.st_gid) != 0) {
        // not allowed: the file keeps this process's group, and its mode keeps others out
    }
    ok = ok && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // errno is saved because close and unlink may change it. On failure the file is removed so
    // that no partial token stays, and errno is restored for the caller's message.
    const int e = errno;
    // close is evaluated first, so the descriptor is closed even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        errno = e;
    }
    return ok;
}

} // namespace

std::string load_token(const std::string& path, bool make, std::string& error, bool& made)
{
    made = false;
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is then refused as not a
    // regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // EEXIST means another process created the file in between, so its token is read instead, and
    // made stays false.
    if (fd < 0 && errno == ENOENT && make) {
        if (make_token(path))
            made = true;
        else if (errno != EEXIST) {
            error = path + ": cannot make the token file: " + std::strerror(errno);
            return "";
        }
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return "";
    }
    struct stat sb{};
    std::string text;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        error = path + ": not a regular file";
    else if (sb.st_mode & S_IROTH)
        error = path + ": readable by every user, who could then see the recordings (chmod o-r " + path + ")";
    else if (sb.st_size > off_t(token_file_max))
        error = path + ": larger than " + std::to_string(token_file_max) + " bytes, not a token file";
    else {
        // Reading up to one byte past the limit lets a file that grew after fstat fail the length
        // check below.
        text.resize(token_file_max + 1);
        size_t got = 0;
        for (;;) {
            const ssize_t r = ::read(fd, text.data() + got, text.size() - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += size_t(r);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!error.empty())
        return "";
    // Trailing newlines, carriage returns and spaces are dropped, so the newline that make_token
    // writes is not part of the token.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.size() < token_min || text.size() > token_file_max || !std::all_of(text.begin(), text.end(), token_char)) {
        error = path + ": not a token (" + std::to_string(token_min) +
                " or more letters, digits, '-', '_' or '.' on one line)";
        return "";
    }
    return text;
}

bool same_secret(std::string_view a, std::string_view b)
{
    // every byte of the longer one looked at, whatever differs first
    const size_t n = std::max(a.size(), b.size());
    // diff starts at 1 when the lengths differ, and the shorter string is padded with zeros.
    // volatile keeps each step of the loop from being optimised into an early exit.
    volatile unsigned char diff = a.size() != b.size();
    for (size_t i = 0; i < n; ++i)
        diff = static_cast<unsigned char>(diff | ((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0)));
    return diff == 0;
}

std::string_view cookie_value(std::string_view header, std::string_view name)
{
    // Pairs are split at ';' and leading spaces and tabs are trimmed. The first pair whose name
    // matches exactly wins, and its value is returned unquoted, with trailing blanks cut, e.g.
    // "a=1; tok=xyz " gives "xyz" for "tok". A cookie with an empty value also gives an empty
    // result.
    while (!header.empty()) {
        const size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::string_view v = pair.substr(eq + 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            return v;
        }
    }
    return {};
}

} // namespace wv
