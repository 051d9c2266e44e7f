// The event loop never waits for the settings file: while another program holds the store's lock
// (a backup tool, a home on NFS, the window's own write with its fsyncs), frames go on through the
// hub at their usual pace whatever the hub reads meanwhile, and what the window stored applies
// once the lock is let go.
#include "hub/hub_fixture.h"
#include "log/event_log.h"
#include "platform/reg_file.h"
#include "platform/reg_mirror.h"
#include "platform/reg_store.h"
#include "support/files.h"
#include "support/wait.h"

#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int kSlotUnit = 3;
constexpr int kSlotChanged = 5;
constexpr auto kLockHeld = 4s;
// An echo through the loopback takes well under a millisecond; a loop that waits for the lock
// takes as long as the lock is held (4 s). The bound leaves room for a loaded sanitizer run.
constexpr auto kRoundTripBound = 2s;

// Another program's save: it takes the store's lock, stores the values as the window does (a
// read-modify-write of the file, replaced atomically) and keeps the lock until told, for
// kLockHeld at most.
class OtherProgramSave final {
public:
    OtherProgramSave(std::filesystem::path settings,
                     std::vector<std::pair<std::string, std::string>> texts,
                     std::vector<std::pair<std::string, std::uint32_t>> numbers)
        : m_thread([this, settings = std::move(settings), texts = std::move(texts),
                    numbers = std::move(numbers)] { Run(settings, texts, numbers); }) {}
    ~OtherProgramSave() {
        LetGo();
        m_thread.join();
    }
    OtherProgramSave(const OtherProgramSave&) = delete;
    OtherProgramSave& operator=(const OtherProgramSave&) = delete;

    // Set once the values are stored, and for as long as the lock is held after.
    bool Holding() const { return m_holding; }
    bool Saved() const { return m_saved; }
    void LetGo() {
        {
            const std::lock_guard lock(m_guard);
            m_letGo = true;
        }
        m_wake.notify_all();
    }

private:
    void Run(const std::filesystem::path& settings,
             const std::vector<std::pair<std::string, std::string>>& texts,
             const std::vector<std::pair<std::string, std::uint32_t>>& numbers) {
        HeldStoreLock storeLock(settings.string());
        if (!storeLock.Held())
            return;
        std::string text;
        plat::ReadWholeFile(settings.string(), text);
        std::optional<plat::RegFile> file = plat::RegFile::Parse(text);
        if (file) {
            const std::string key = "HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB";
            for (const auto& [name, value] : texts) {
                std::vector<std::uint8_t> data(value.begin(), value.end());
                data.push_back(0);
                file->SetValue(key, name, plat::kRegSz, data);
            }
            for (const auto& [name, n] : numbers) {
                const std::vector<std::uint8_t> data{
                    static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
                file->SetValue(key, name, plat::kRegDword, data);
            }
            m_saved = plat::ReplaceFileAtomically(settings.string(), file->Serialize(), 0600);
        }
        m_holding = true;
        {
            std::unique_lock lock(m_guard);
            m_wake.wait_for(lock, kLockHeld, [this] { return m_letGo; });
        }
        m_holding = false;
    }

    std::mutex m_guard; // m_letGo
    std::condition_variable m_wake;
    bool m_letGo = false;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_saved{false};
    std::thread m_thread; // last: it uses the members above
};

struct LockedSettingsCase {
    const char* name;
    int block; // the case's addresses are 127.0.<block>.x: the cases may run side by side
    // What the window tells the hub, the way WindowCommandServer passes it on.
    std::function<void(CTSHBDlg&)> notice;
    // What the other program stores before the notice.
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, std::uint32_t>> numbers;
    // Whether the hub has the stored values in use (nothing: the case stores none).
    std::function<bool(CTSHBDlg&)> applied;
    friend void PrintTo(const LockedSettingsCase& c, std::ostream* os) { *os << c.name; }
};

std::string ChangedAddress() {
    return "127.0.157." + std::to_string(10 + kSlotChanged);
}

class SettingsLockTest : public HubFixture,
                         public ::testing::WithParamInterface<LockedSettingsCase> {};

TEST_P(SettingsLockTest, FramesGoOnWhileAnotherProgramHoldsTheSettingsLock) {
    const LockedSettingsCase& c = GetParam();
    rusim::UnitConfig cfg;
    const std::string block = "127.0." + std::to_string(c.block) + ".";
    cfg.address = block + std::to_string(10 + kSlotUnit);
    cfg.unitNumber = kSlotUnit;
    cfg.echo = true;
    rusim::UnitSim unit(cfg);
    ASSERT_TRUE(unit.Start());
    SetUnitAddress(kSlotUnit, cfg.address);
    // As the program does: the settings in memory before the controller starts.
    plat::RegMirror settings;
    StartHub(block + "1");
    HoldSupervision();
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(OpenLink(kSlotUnit));
    EXPECT_EQ(app.Read(4), (Bytes{0x02, kSlotUnit, 0x17, 0x03}));

    OtherProgramSave other(SettingsFile(), c.texts, c.numbers);
    ASSERT_TRUE(WaitUntil([&] { return other.Holding(); }));
    ASSERT_TRUE(other.Saved());
    // The notice comes through the event loop, as the window's line does.
    QTimer::singleShot(0, m_dlg.get(), [&] { c.notice(*m_dlg); });

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.Send({0x02, kSlotUnit, 0x41, 0x03}));
    const Bytes answer = app.Read(9, 8000ms);
    const auto roundTrip = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(answer, (Bytes{0x02, kSlotUnit, 0x1B, 0x04, 0x02, kSlotUnit, 0x41, 0x03, 0x03}));
    EXPECT_LT(roundTrip, kRoundTripBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count() << " ms";
    ASSERT_TRUE(other.Holding()) << "the lock was let go before the frame came back";

    if (c.applied) {
        // Nothing of the new values is read while the lock is held; all of them once it goes.
        EXPECT_FALSE(c.applied(*m_dlg));
        other.LetGo();
        EXPECT_TRUE(WaitUntil([&] { return c.applied(*m_dlg); }));
    }
    other.LetGo();
}

INSTANTIATE_TEST_SUITE_P(
    Notices, SettingsLockTest,
    ::testing::Values(
        LockedSettingsCase{"Minimise", 157, [](CTSHBDlg& dlg) { dlg.OnSize(true); }, {}, {}, {}},
        LockedSettingsCase{"OptionsApplied",
                           158,
                           [](CTSHBDlg& dlg) { dlg.ApplyOptions(); },
                           {},
                           {{"Log", 1}},
                           [](CTSHBDlg&) { return IsLogOpen(); }},
        LockedSettingsCase{
            "IpSettingReload",
            159,
            [](CTSHBDlg& dlg) { dlg.ReloadUnitAddresses(); },
            {{"RU" + std::to_string(kSlotChanged), ChangedAddress()}},
            {},
            [](CTSHBDlg& dlg) { return dlg.GetUnitAddress(kSlotChanged) == ChangedAddress(); }}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace tshb::test
