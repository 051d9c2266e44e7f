/*
 * Builds a separate network host for tests by running the ip tool, and names its namespace, links
 * and addresses after the process id so that parallel test processes seldom collide. Create()
 * checks its needs first, then makes the namespace, then the links; the object under construction
 * owns what exists so far, so an early return cleans up through the destructor. The other methods
 * work on the finished namespace by its name.
 */
#include "platform/support/test_namespace.h"

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace tshb::test {
namespace {

// The shell's exit status is the whole result; the output is discarded, so a caller has to supply
// its own reason for a failure.
bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Dotted(unsigned value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

} // namespace

bool IsRoot() {
    return ::geteuid() == 0;
}

std::unique_ptr<TestNamespace> TestNamespace::Create(std::string& why) {
    if (!IsRoot()) {
        why = "making a network namespace needs root";
        return nullptr;
    }
    if (!Run("command -v ip")) {
        why = "the ip tool (iproute2) is missing";
        return nullptr;
    }
    std::unique_ptr<TestNamespace> ns(new TestNamespace);
    const unsigned pid = static_cast<unsigned>(::getpid());
    ns->m_name = "tshb-t" + std::to_string(pid);
    // At most seven digits of the pid are used: 4 + 7 + 1 = 12 characters, within the 15 that
    // Linux allows for an interface name.
    ns->m_nearLink = "tshb" + std::to_string(pid % 10000000) + "a";
    const std::string farLink = "tshb" + std::to_string(pid % 10000000) + "b";
    // 198.18.0.0/15 holds 32768 blocks of four addresses.
    const unsigned base = (198U << 24) + (18U << 16) + (pid % 32768U) * 4U;
    const std::string near = Dotted(base + 1);
    ns->m_far = Dotted(base + 2);
    Run("ip netns del " + ns->m_name); // left over from a crashed run of the same pid
    if (!Run("ip netns add " + ns->m_name)) {
        why = "ip netns add failed";
        return nullptr;
    }
    // Set before the links are made, so that a failure below still removes the namespace.
    ns->m_made = true;
    const std::string in = "ip -n " + ns->m_name + " ";
    // The order matters: the far link must be inside the namespace before "ip -n" can find it
    // there, and moving a link drops its addresses. The chain stops at the first failure.
    if (!Run("ip link add " + ns->m_nearLink + " type veth peer name " + farLink) ||
        !Run("ip link set " + farLink + " netns " + ns->m_name) ||
        !Run("ip addr add " + near + "/30 dev " + ns->m_nearLink) ||
        !Run("ip link set " + ns->m_nearLink + " up") ||
        !Run(in + "addr add " + ns->m_far + "/30 dev " + farLink) ||
        !Run(in + "link set " + farLink + " up") || !Run(in + "link set lo up")) {
        why = "setting up the veth pair failed";
        return nullptr;
    }
    return ns;
}

TestNamespace::~TestNamespace() {
    if (!m_made)
        return;
    Run("ip netns del " + m_name); // takes the far link and with it its near peer
    Run("ip link del " + m_nearLink);
}

// The shell of this process parses the command, so after a ";" the rest would run outside the
// namespace.
bool TestNamespace::Exec(const std::string& command) const {
    return Run("ip netns exec " + m_name + " " + command);
}

bool TestNamespace::IgnoreEchoes(bool ignore) const {
    return Exec(std::string("sysctl -qw net.ipv4.icmp_echo_ignore_all=") + (ignore ? "1" : "0"));
}

bool TestNamespace::EnterOnThisThread() const {
    const int fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // setns changes the calling thread alone, and the membership outlasts the descriptor. There is
    // no call here to move back.
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

} // namespace tshb::test
