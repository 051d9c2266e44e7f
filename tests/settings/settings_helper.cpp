// A second process for the settings and instance-lock tests: another hub writing settings at
// the same time, a hub holding the single-instance lock, or an ordinary user writing the
// autorun entry.
//   settings-test-helper write-numbers PREFIX COUNT   exit 0
//   settings-test-helper hold-lock NAME               prints "held" and waits (60 s at most),
//                                                     or prints "busy" and exits 3
//   settings-test-helper write-autorun PATH           exit 0 written, 4 not written
#include "platform/instance_lock.h"
#include "platform/reg_store.h"
#include "settings/settings_readers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int WriteNumbers(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i)
        WriteSettingNumber(prefix + std::to_string(i), static_cast<std::uint32_t>(i + 1));
    return 0;
}

int HoldLock(std::string_view name) {
    const auto lock = plat::InstanceLock::TryAcquire(name);
    if (!lock) {
        std::puts("busy");
        return 3;
    }
    std::puts(lock->IsHeld() ? "held" : "unheld");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

int WriteAutorun(std::string_view program) {
    std::vector<std::uint8_t> data(program.begin(), program.end());
    data.push_back(0);
    return plat::RegSet(plat::RegRoot::LocalMachine,
                        "software\\microsoft\\windows\\currentversion\\run", "TSHB", plat::kRegSz,
                        data)
               ? 0
               : 4;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "write-numbers")
        return WriteNumbers(args[1], std::atoi(args[2].c_str()));
    if (args.size() == 2 && args[0] == "hold-lock")
        return HoldLock(args[1]);
    if (args.size() == 2 && args[0] == "write-autorun")
        return WriteAutorun(args[1]);
    std::fputs("usage: settings-test-helper write-numbers|hold-lock|write-autorun ...\n", stderr);
    return 2;
}
