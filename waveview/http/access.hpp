// Who may see the recordings: those who can read a token file (as a
// notebook server does). The token comes once in the page's address
// (?token=), and the browser keeps it in a cookie that only this site's own
// requests carry.
#pragma once

#include <string>
#include <string_view>

namespace wv {

// A token file's contents at most, and a token's length at least.
inline constexpr size_t token_file_max = 4096;
inline constexpr size_t token_min = 32;

// The token in `path`, made first when there is no such file and `make`:
// 64 hex digits from the kernel's random source, the file mode 0640 in its
// folder's group (so that the group that may read the folder may read it).
// Empty, with `error`, when it cannot be had: not a regular file, readable
// by every user, larger than token_file_max, or a token shorter than
// token_min characters or of characters other than letters, digits, '-',
// '_' and '.'. `made`: this call made it.
std::string load_token(const std::string& path, bool make, std::string& error, bool& made);

// Equal, in a time that depends on the lengths alone.
bool same_secret(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header, empty when it is not there.
std::string_view cookie_value(std::string_view header, std::string_view name);

} // namespace wv
