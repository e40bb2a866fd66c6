/*
 * Turns JSON into compact text; bad UTF-8 becomes U+FFFD instead of throwing.
 */
#include "waveview/core/jsonio.hpp"

namespace wv {

std::string json_text(const nlohmann::json& j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace wv
