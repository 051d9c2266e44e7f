/*
 * Strips the process of root identity and capabilities, then caps its resources. The identity
 * change comes before the capability sets are emptied, because it needs rights held in them. Only
 * the capability step, confirmed by reading the sets back, decides the result; the other steps are
 * best effort.
 */
#include "privileges.h"

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tshbping {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kLastCapability = 63;

// Version 3 splits each 64-bit set into two 32-bit halves, hence the array of two: capability 40
// is bit 8 of data[1].
bool SetCapabilities(const __user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool HoldsNoCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const auto& half : data) {
        if (half.effective != 0 || half.permitted != 0 || half.inheritable != 0)
            return false;
    }
    return true;
}

} // namespace

bool DropPrivileges(std::string& why) {
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // The bounding set can only shrink with CAP_SETPCAP, which a root helper has; a helper
    // with only cap_net_raw keeps it, harmlessly, as no exec can gain from it any more.
    for (int cap = 0; cap <= kLastCapability; ++cap) {
        // EINVAL marks the first number this kernel does not know, so the loop ends early; EPERM
        // lets it go on.
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL)
            break;
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (::getuid() == 0 || ::geteuid() == 0 || ::getgid() == 0 || ::getegid() == 0) {
        // Groups go before the user ID, since leaving user 0 clears the effective capabilities
        // that setgroups and setresgid need.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            std::fprintf(stderr,
                         "tshb-ping: cannot leave root (errno %d); serving without "
                         "capabilities\n",
                         errno);
    }
    const __user_cap_data_struct none[2] = {};
    if (!SetCapabilities(none) || !HoldsNoCapability()) {
        why = "cannot drop capabilities";
        return false;
    }
    return true;
}

void LimitResources() {
    const rlimit noProcesses{0, 0};
    const rlimit noCore{0, 0};
    // New descriptors must be numbered 0 to 7; ones already open stay usable.
    const rlimit fewFiles{8, 8};
    ::setrlimit(RLIMIT_NPROC, &noProcesses);
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::setrlimit(RLIMIT_NOFILE, &fewFiles);
}

} // namespace tshbping
