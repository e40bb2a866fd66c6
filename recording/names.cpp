#include "recording/names.hpp"

#include <cstdio>
#include <string_view>

namespace recording {

namespace {

constexpr std::string_view bin_ext = ".bin", sidecar_ext = ".sigmf-meta", minmax_ext = ".minmax";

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
    for (std::string_view ext : {bin_ext, std::string_view(".sigmf-data")}) {
        // "dir/.bin" names no recording: the sidecar would be "dir/.sigmf-meta"
        if (data_path.size() > ext.size() && ends_with(data_path, ext) &&
            data_path[data_path.size() - ext.size() - 1] != '/')
            return data_path.substr(0, data_path.size() - ext.size()) + std::string(sidecar_ext);
    }
    return {};
}

std::string bin_of_sidecar(const std::string& meta)
{
    if (meta.size() <= sidecar_ext.size() || !ends_with(meta, sidecar_ext))
        return {};
    return meta.substr(0, meta.size() - sidecar_ext.size()) + std::string(bin_ext);
}

std::string minmax_name(const std::string& bin)
{
    if (ends_with(bin, bin_ext))
        return bin.substr(0, bin.size() - bin_ext.size()) + std::string(minmax_ext);
    return bin + std::string(minmax_ext);
}

} // namespace recording
