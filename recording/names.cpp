#include "recording/names.hpp"

#include <cstdio>
#include <string_view>

namespace recording {

namespace {

bool ends_with(const std::string& s, std::string_view ext)
{
    return s.size() >= ext.size() && s.compare(s.size() - ext.size(), ext.size(), ext) == 0;
}

} // namespace

std::string file_name(const std::tm& t, unsigned n)
{
    char buf[64];
    if (n <= 1)
        std::snprintf(buf, sizeof buf, "%d-%02d-%02d_%02d%02d%02d.bin", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
    else
        std::snprintf(buf, sizeof buf, "%d-%02d-%02d_%02d%02d%02d-%u.bin", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec, n);
    return buf;
}

std::string sidecar_name(const std::string& data_path)
{
    for (std::string_view ext : {".bin", ".sigmf-data"}) {
        // "dir/.bin" names no recording: the sidecar would be "dir/.sigmf-meta"
        if (data_path.size() > ext.size() && ends_with(data_path, ext) &&
            data_path[data_path.size() - ext.size() - 1] != '/')
            return data_path.substr(0, data_path.size() - ext.size()) + ".sigmf-meta";
    }
    return {};
}

std::string minmax_name(const std::string& bin)
{
    const std::string_view ext = ".bin";
    if (ends_with(bin, ext))
        return bin.substr(0, bin.size() - ext.size()) + ".minmax";
    return bin + ".minmax";
}

} // namespace recording
