#include "hub/window_process.h"

#include "platform/program_path.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
constexpr auto kEndWait = std::chrono::milliseconds(2000);
constexpr auto kEndPoll = std::chrono::milliseconds(10);
} // namespace

std::string WindowProcess::ProgramPath() {
    // Beside the hub in the build tree; where the installation keeps its helpers, relative to
    // the hub, once installed.
    return plat::PackageProgram("tshb-window", TSHB_HELPER_FROM_PROGRAM);
}

WindowProcess::~WindowProcess() {
    if (m_pid <= 0)
        return;
    // The window ends when its socket closes; one that hangs on its display is ended.
    const auto until = std::chrono::steady_clock::now() + kEndWait;
    while (!Reap() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kEndPoll);
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
}

int WindowProcess::Start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, kFdVariable, std::strlen(kFdVariable)) != 0)
            environment.emplace_back(*entry);
    environment.push_back(std::string(kFdVariable) + '=' + std::to_string(kChildFd));
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = ProgramPath();
    char name[] = "tshb-window";
    char* argv[] = {name, nullptr};

    // The window's end goes to kChildFd by a dup2, which clears close-on-exec on the copy; an end
    // that is kChildFd already would keep the flag (a dup2 onto itself does nothing), so it
    // moves out of the way first.
    if (fds[1] == kChildFd) {
        const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kChildFd + 1);
        ::close(fds[1]);
        fds[1] = moved;
        if (moved < 0) {
            ::close(fds[0]);
            return -1;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    // The hub blocks its termination signals for its own watcher; the window starts with none.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        return -1;
    }
    m_pid = pid;
    return fds[0];
}

bool WindowProcess::Reap() {
    if (m_pid <= 0)
        return true;
    const pid_t done = ::waitpid(m_pid, nullptr, WNOHANG);
    if (done == m_pid || (done < 0 && errno == ECHILD)) {
        m_pid = -1;
        return true;
    }
    return false;
}

int InheritedWindowSocket(bool& started) {
    const char* value = std::getenv(WindowProcess::kFdVariable);
    started = value != nullptr;
    if (value == nullptr)
        return -1;
    const int fd = std::atoi(value);
    ::unsetenv(WindowProcess::kFdVariable);
    // Only a socket whose other end is the process that started this one.
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return -1;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != ::getppid()) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void ExecWindowProgram() {
    const std::string program = WindowProcess::ProgramPath();
    char name[] = "tshb-window";
    char* argv[] = {name, nullptr};
    ::unsetenv(WindowProcess::kFdVariable);
    ::execv(program.c_str(), argv);
}
