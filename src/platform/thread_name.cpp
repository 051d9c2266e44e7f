#include "platform/thread_name.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>

namespace plat {

void NameThisThread(std::string_view name) {
    constexpr std::size_t kLongest = 15; // the kernel's limit, without the closing zero
    char text[kLongest + 1] = {};
    std::memcpy(text, name.data(), std::min(name.size(), kLongest));
    ::pthread_setname_np(::pthread_self(), text); // a name is only a help: nothing to do on error
}

void NameThisThread(std::string_view kind, int number) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "-%02d", number);
    NameThisThread(std::string(kind) + digits);
}

} // namespace plat
