#pragma once

#include "platform/reg_store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

namespace plat {

// The CurrentUser root held in memory, for a process whose event loop must never wait for the
// settings file: another program may hold the store's lock for seconds (a backup tool, a home on
// NFS, the window's own write with its fsyncs), and every frame of the loop would wait with it.
//
// While one exists, RegQuery, RegKeyExists and RegSet of CurrentUser answer from its copy at once,
// with no lock held across I/O. Its thread, "tshb-store", does the file's work under the store's
// lock as before: it writes what RegSet changed (in order, one read-modify-write for the values
// queued together, each only while the file still holds what the copy held, so an old copy does
// not undo another program's value), and it reads the file again when Refresh asks, and when it
// finds the file changed by hand (it looks once a second). Other processes (the window) keep
// using the file directly.
class RegMirror final {
public:
    // Reads the file now, on the calling thread and as long as the lock takes: for start-up,
    // before anything flows. One at a time in a process. lookEvery: how often the store's thread
    // looks whether the file was changed by hand.
    explicit RegMirror(std::chrono::milliseconds lookEvery = std::chrono::seconds(1));
    // Writes what is queued if the lock is to be had at once, then stops the thread; a wait for
    // the lock ends with the stop.
    ~RegMirror();
    RegMirror(const RegMirror&) = delete;
    RegMirror& operator=(const RegMirror&) = delete;

    // Reads the file again on the store's thread (after the writes queued before); then, on the
    // UI thread, done runs with the new copy in place. Without a mirror, done runs at once.
    static void Refresh(std::function<void()> done);

    // For RegQuery, RegKeyExists and RegSet: nothing when no mirror is there, else the answer.
    static std::optional<std::optional<RegValue>> Query(std::string_view keyPath,
                                                        std::string_view valueName);
    static std::optional<bool> KeyExists(std::string_view keyPath);
    static std::optional<bool> Set(std::string_view keyPath, std::string_view valueName,
                                   std::uint32_t type, std::span<const std::uint8_t> data);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    std::jthread m_worker; // last: it goes first, while what it uses is still there
};

} // namespace plat
