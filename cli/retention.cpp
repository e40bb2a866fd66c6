/*
 * Reads `wavetool prune` options from one line of text into a Retention. The text is split into
 * blank- or tab-separated words, and each option takes its value after '=' or from the next word.
 * Days are checked here and sizes go to cli::parse_size. `out` is assigned only once every word
 * has been read, so a failure leaves it as it was.
 */
#include "cli/retention.hpp"

#include "cli/cli.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace cli {

// On failure `out` is untouched. On success it is marked given and keeps the text as typed, for
// later messages.
bool parse_size(std::string_view s, Retention::Size& out)
{
    cli::SizeArg a;
    if (!cli::parse_size(std::string(s), a))
        return false;
    out.given = true;
    out.text = std::string(s);
    out.bytes = a.bytes;
    out.percent = a.percent;
    return true;
}

std::string parse_retention(std::string_view text, Retention& out)
{
    std::vector<std::string> words;
    // Runs of blanks collapse, so empty or all-blank text gives no words: r keeps its defaults
    // (any() false) and the result is empty.
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t')
            ++j;
        if (j > i)
            words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    Retention r;
    r.text = std::string(text.substr(0, std::min<size_t>(text.size(), 256)));
    for (size_t i = 0; i < words.size(); ++i) {
        std::string opt = words[i], value;
        const size_t eq = opt.find('=');
        if (eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt.resize(eq);
        }
        // Only a bare --dry-run is skipped; "--dry-run=x" falls through to the unknown-option
        // message.
        if (opt == "--dry-run" && eq == std::string::npos)
            continue;
        if (opt != "--keep-days" && opt != "--keep-size" && opt != "--min-free")
            return "not one of wavetool prune's options read here: '" + words[i] +
                   "' (--keep-days N, --keep-size SIZE, --min-free SIZE)";
        if (eq == std::string::npos) {
            if (i + 1 >= words.size())
                return opt + " needs a value";
            // The next word is taken even if it starts with "--", so "--keep-days --min-free"
            // fails as a bad number of days.
            value = words[++i];
        }
        if (opt == "--keep-days") {
            char* end = nullptr;
            errno = 0;
            const long long n = std::strtoll(value.c_str(), &end, 10);
            // strtoll would take a leading blank or sign, so the first character must be a digit
            // ("+5" and "-0" fail). Trailing characters, overflow and values above 1000000 fail
            // too.
            if (value.empty() || *end || errno || n < 0 || n > 1000000 || !std::isdigit((unsigned char)value[0]))
                return "--keep-days: not a number of days: '" + value + "'";
            r.keep_days = n;
        } else if (!parse_size(value, opt == "--keep-size" ? r.keep_size : r.min_free)) {
            return opt + ": not a size: '" + value + "' (bytes with K, M, G or T, or a percentage such as 5%)";
        }
    }
    out = r;
    return {};
}

} // namespace cli
