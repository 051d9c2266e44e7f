/*
 * Runs a program with one end of a Unix socket pair as both its stdin and stdout, while the test
 * sends text and reads lines through the other end. A failed start shows as a pid of -1, so a test
 * asks Started() before talking. Closing the kept end gives the child end of input, and the
 * destructor goes through the same CloseAndWait() before it resorts to SIGKILL.
 */
#include "platform/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tshb::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int pair[2] = {-1, -1};
    // Close-on-exec keeps our end out of the child, which would otherwise hold its own input open
    // and never see it end. The dup2 copies on stdin and stdout survive the exec.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& arg : args)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    if (::posix_spawnp(&m_pid, raw[0], &actions, nullptr, raw.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    m_fd = pair[0];
}

ChildProcess::~ChildProcess() {
    if (CloseAndWait() == -1 && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool ChildProcess::SendText(const std::string& text) const {
    return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The buffer is searched before the clock is read, so a line that came with an earlier
        // chunk is returned even with no wait left. After "a\nb\n" arrives, this call gives "a"
        // and the next "b". An unfinished line stays buffered on a timeout.
        const auto end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            return "<none>";
        char chunk[512];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return "<none>";
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

int ChildProcess::CloseAndWait() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_pid <= 0)
        return 0;
    // Up to 300 tries 10 ms apart, about three seconds. After a timeout m_pid stays set, so that
    // the destructor can still kill and reap the child.
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            // Death by a signal is told apart from a normal exit: signal 9 gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(10000);
    }
    return -1;
}

std::string ProcStatusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the prefix, so a name that merely begins another field's name does
        // not match.
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return {};
}

} // namespace tshb::test
