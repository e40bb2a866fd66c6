/*
 * Formats printf-style messages and hands each whole message to one replaceable sink. By default
 * the sink writes to standard error and flushes. report and report_errno leave errno as they found
 * it, so a caller can report and still use errno afterwards.
 */
#include "board/report.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace board {

namespace {

void to_stderr(const char* text, size_t len)
{
    std::fwrite(text, 1, len, stderr);
    std::fflush(stderr);
}

// Process-wide state shared by set_report_sink and report.
ReportSink sink_now = to_stderr;

} // namespace

ReportSink set_report_sink(ReportSink sink)
{
    const ReportSink before = sink_now;
    sink_now = sink ? sink : to_stderr;
    return before;
}

void report(const char* fmt, ...)
{
    const int saved = errno;
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        errno = saved;
        return;
    }
    // n is the full formatted length. Up to 511 characters fit in small with the terminator; 512
    // or more are formatted again into a buffer of n + 1.
    if (size_t(n) < sizeof small) {
        sink_now(small, size_t(n));
    } else {
        // a long message (a long argument quoted back): format it again whole
        std::string big(size_t(n) + 1, '\0');
        // ap was consumed by the first vsnprintf, so it is started again.
        va_start(ap, fmt);
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        sink_now(big.data(), size_t(n));
    }
    errno = saved;
}

void report_errno(const char* what)
{
    const int e = errno;
    report("%s: %s\n", what, std::strerror(e));
    errno = e;
}

} // namespace board
