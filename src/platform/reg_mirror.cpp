#include "platform/reg_mirror.h"

#include "platform/reg_file.h"
#include "platform/thread_name.h"
#include "platform/ui_thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

namespace plat {

// What tells one version of the file from another without reading it.
struct MirroredFileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;
    bool operator==(const MirroredFileStamp&) const = default;
};

static long long Nanoseconds(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

static MirroredFileStamp StampOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return {};
    return {
        true, st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

struct RegMirror::Shared {
    // A write of the loop's to take to the file, or (without one) a refresh, with what runs on
    // the UI thread once the new copy is in place.
    struct Job {
        std::optional<RegWrite> write;
        std::function<void()> done;
    };

    std::mutex guard; // copy, jobs
    std::condition_variable_any wake;
    // The root as last read or written, with the writes still queued on top of it; null until
    // the file could be read once (then, as without a mirror, nothing reads and nothing writes).
    // A later read that fails leaves it as it was.
    // Never changed in place: a change is a new copy, so a reader holds its copy without the
    // guard.
    std::shared_ptr<const RegFile> copy;
    std::deque<Job> jobs;
    // The file as the copy last saw it; the store's thread's own once it runs.
    MirroredFileStamp seen;
    // How often the thread looks whether someone changed the file by hand (an editor): such a
    // change counts at the next look, as it did when every read went to the file.
    std::chrono::milliseconds lookEvery{1000};
};

namespace {

std::mutex installGuard; // installed
std::shared_ptr<RegMirror::Shared> installed;

std::shared_ptr<RegMirror::Shared> Installed() {
    const std::lock_guard lock(installGuard);
    return installed;
}

std::shared_ptr<const RegFile> CopyOf(RegMirror::Shared& shared) {
    const std::lock_guard lock(shared.guard);
    return shared.copy;
}

// A regular file stands at the settings path (through any link): a read of it that failed was
// a passing fault (no descriptor to be had, an I/O error, a stale handle on NFS).
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the file holds now becomes the copy, with the writes that are still queued on top. A read
// that failed keeps the copy there is: the hub goes on with the values it had rather than with
// none, and the next look reads again (see ReadAgain).
void TakeFile(RegMirror::Shared& shared, std::optional<RegFile> file) {
    const std::lock_guard lock(shared.guard);
    if (!file)
        return;
    auto next = std::make_shared<RegFile>(std::move(*file));
    for (const auto& job : shared.jobs)
        if (job.write)
            SetIn(*next, *job.write);
    shared.copy = std::move(next);
}

// Reads the file again; false when a stop came while another program held the lock.
bool ReadAgain(const std::stop_token& stop, RegMirror::Shared& shared) {
    // The stamp before the read: a change made while it reads is seen at the next look.
    shared.seen = StampOf(UserRegFilePath());
    bool stopped = false;
    std::optional<RegFile> file = LoadUserRoot(stop, &stopped);
    if (stopped)
        return false;
    // A file that could not be read for a passing fault is read again at the next look.
    if (!file && IsRegularFile(UserRegFilePath()))
        shared.seen = {};
    TakeFile(shared, std::move(file));
    return true;
}

void RunStore(const std::stop_token& stop, const std::shared_ptr<RegMirror::Shared>& shared) {
    NameThisThread("tshb-store");
    for (;;) {
        std::vector<RegWrite> writes;
        std::function<void()> done;
        {
            std::unique_lock lock(shared->guard);
            // After a stop only what is queued already is done, each with one try at the lock.
            if (!shared->wake.wait_for(lock, stop, shared->lookEvery,
                                       [&] { return !shared->jobs.empty(); })) {
                if (stop.stop_requested())
                    return;
                lock.unlock();
                if (StampOf(UserRegFilePath()) != shared->seen && !ReadAgain(stop, *shared))
                    return;
                continue;
            }
            while (!shared->jobs.empty() && shared->jobs.front().write) {
                writes.push_back(std::move(*shared->jobs.front().write));
                shared->jobs.pop_front();
            }
            if (writes.empty()) {
                done = std::move(shared->jobs.front().done);
                shared->jobs.pop_front();
            }
        }
        if (!writes.empty()) {
            if (std::optional<RegFile> file = StoreUserValues(writes, stop))
                TakeFile(*shared, std::move(file));
            // Read again at the next look: another program may have saved between this write
            // and any stamp taken after it, and a write that failed left values in the copy that
            // the file does not hold.
            shared->seen = {};
            continue;
        }
        if (stop.stop_requested())
            return; // nobody is left to take the new values
        if (!ReadAgain(stop, *shared))
            return;
        UiThread::Post([weak = std::weak_ptr(shared), done = std::move(done)] {
            if (weak.lock() && done)
                done();
        });
    }
}

} // namespace

RegMirror::RegMirror(std::chrono::milliseconds lookEvery) : m_shared(std::make_shared<Shared>()) {
    m_shared->lookEvery = lookEvery;
    m_shared->seen = StampOf(UserRegFilePath());
    bool stopped = false;
    if (std::optional<RegFile> file = LoadUserRoot({}, &stopped))
        m_shared->copy = std::make_shared<RegFile>(std::move(*file));
    else if (IsRegularFile(UserRegFilePath()))
        m_shared->seen = {}; // a passing fault: the store's thread reads it at its first look
    {
        const std::lock_guard lock(installGuard);
        installed = m_shared;
    }
    m_worker = std::jthread([shared = m_shared](std::stop_token stop) { RunStore(stop, shared); });
}

RegMirror::~RegMirror() {
    {
        const std::lock_guard lock(installGuard);
        if (installed == m_shared)
            installed.reset();
    }
    m_worker.request_stop();
    if (m_worker.joinable())
        m_worker.join();
}

void RegMirror::Refresh(std::function<void()> done) {
    const auto shared = Installed();
    if (!shared) {
        if (done)
            done();
        return;
    }
    {
        const std::lock_guard lock(shared->guard);
        shared->jobs.push_back(Shared::Job{std::nullopt, std::move(done)});
    }
    shared->wake.notify_one();
}

std::optional<std::optional<RegValue>> RegMirror::Query(std::string_view keyPath,
                                                        std::string_view valueName) {
    const auto shared = Installed();
    if (!shared)
        return std::nullopt;
    const auto copy = CopyOf(*shared);
    if (!copy)
        return std::optional<RegValue>();
    return QueryIn(*copy, keyPath, valueName);
}

std::optional<bool> RegMirror::KeyExists(std::string_view keyPath) {
    const auto shared = Installed();
    if (!shared)
        return std::nullopt;
    const auto copy = CopyOf(*shared);
    return copy && KeyExistsIn(*copy, keyPath);
}

std::optional<bool> RegMirror::Set(std::string_view keyPath, std::string_view valueName,
                                   std::uint32_t type, std::span<const std::uint8_t> data) {
    const auto shared = Installed();
    if (!shared)
        return std::nullopt;
    if (!IsStorableWrite(keyPath, valueName))
        return false;
    RegWrite write{std::string(keyPath), std::string(valueName), type,
                   std::vector<std::uint8_t>(data.begin(), data.end()), std::nullopt};
    {
        const std::lock_guard lock(shared->guard);
        if (!shared->copy)
            return false;
        std::optional<RegValue> before = QueryIn(*shared->copy, keyPath, valueName);
        // A value written back as it stands (every reader's release does so) costs no I/O.
        if (before && before->type == type && before->data == write.data)
            return true;
        auto next = std::make_shared<RegFile>(*shared->copy);
        SetIn(*next, write);
        shared->copy = std::move(next);
        write.onlyIfStill = std::move(before);
        shared->jobs.push_back(Shared::Job{std::move(write), {}});
    }
    shared->wake.notify_one();
    return true;
}

} // namespace plat
