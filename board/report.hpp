// Where the board programs' messages go. Everything they say on standard error
// (the hardware path, the mappings, the command line) passes through report(),
// so that a test can collect the messages instead of the terminal.
#pragma once

#include <cstddef>

namespace board {

// Receives one whole message (its newline included) at a time.
using ReportSink = void (*)(const char* text, size_t len);

// nullptr sends the messages back to standard error. Returns the sink before.
ReportSink set_report_sink(ReportSink sink);

// printf-style; each call reaches the sink as one piece (one write to
// standard error).
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "what: <the text of errno>\n", as perror() writes it.
void report_errno(const char* what);

} // namespace board
