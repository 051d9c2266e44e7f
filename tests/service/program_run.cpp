/*
 * Forks and execs a program with its output going to two temporary files, which are read back once
 * the wait for the child is over. Unlike a pipe, a file does not stall a child whose output nobody
 * is reading yet.
 */
#include "service/program_run.h"

#include "support/wait.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tshb::test {
namespace {

std::string Slurp(std::FILE* file) {
    std::string text;
    // The child's writes moved the file offset it shares with this process, so reading has to
    // start over.
    std::rewind(file);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;)
        text.append(buf, n);
    return text;
}

} // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                      const std::optional<std::vector<std::string>>& env) {
    ProgramRun run;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr || argv.empty())
        return run;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const auto& e : *env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        // exec returns only on failure; _exit then reports 127 without flushing stdio buffers
        // copied from the parent.
        if (env)
            ::execve(args[0], args.data(), envp.data());
        else
            ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0) {
        int status = 0;
        pid_t done = 0;
        WaitUntil([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, bound);
        // Still 0 when the bound ran out: the child is killed and reaped, and run.status stays
        // empty.
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (done == pid) {
            // Death by a signal gives 128 plus its number: SIGABRT (6) becomes 134.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    run.out = Slurp(out);
    run.err = Slurp(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

} // namespace tshb::test
