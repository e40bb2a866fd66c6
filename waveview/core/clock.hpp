// The viewer's clock for ages and deadlines: monotonic seconds.
#pragma once

#include <chrono>

namespace wv {

inline double mono_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace wv
