#include "platform/thread_name.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>

namespace plat {

void NameThisThread(std::string_view name) {
    constexpr std::size_t kLongest = 15; // the kernel's limit, without the closing zero
    char text[kLongest + 1] = {};
    std::memcpy(text, name.data(), std::min(name.size(), kLongest));
    ::pthread_setname_np(::pthread_self(), text); // a name is only a help: nothing to do on error
}

} // namespace plat
