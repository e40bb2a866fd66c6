// JSON as waveview writes and reads it. Every text it writes holds strings
// that came from outside (paths, parameters, Host headers, folder and file
// names), which need not be UTF-8; every text it reads comes from a file or a
// request that anybody may have written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace wv {

// Arrays and objects inside each other at most, in a sidecar or a request
// body; ours are 4 deep. Deeper input is refused before it costs anything,
// so that nothing that walks a document recursively ever meets a deep one.
constexpr int max_json_depth = 64;

// The text of `j`, with any byte sequence that is not UTF-8 written as U+FFFD
// rather than thrown as an exception (which would end the program where
// nothing catches it, or put the exception's text in a reply).
std::string json_text(const nlohmann::json& j);

} // namespace wv
