// The ru-sim program itself: started as a process, driven through its stdin commands, its
// signals and real loopback connections on 127.0.3.x.
#include "tcp_client.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <protocol/frames.h>
#include <rusim/hex.h>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using rusim::test::TcpClient;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 5000;

Bytes B(std::string_view hex) {
    return rusim::ParseHex(hex).value();
}

QString Program() {
    return QStringLiteral(TSHB_BIN_DIR "/ru-sim");
}

// Runs ru-sim for one test and makes sure it is gone afterwards.
class RuSimProcess {
public:
    explicit RuSimProcess(const QStringList& args) {
        m_process.setProgram(Program());
        m_process.setArguments(args);
        m_process.start();
    }
    // A failed ASSERT leaves the test early with ru-sim still running; killing it and waiting for
    // its end frees its addresses and ports.
    ~RuSimProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    QProcess& Process() { return m_process; }

    // Reads standard output until it holds n lines.
    bool WaitForLines(int n) {
        QElapsedTimer timer;
        timer.start();
        // m_stdout keeps everything read since the start, so n is a total and not a number of new
        // lines. The 100 ms slices let the loop notice the time limit and a program that has
        // ended.
        while (m_stdout.count('\n') < n && timer.elapsed() < kWaitMs) {
            m_process.waitForReadyRead(100);
            m_stdout += QString::fromUtf8(m_process.readAllStandardOutput());
            if (m_process.state() == QProcess::NotRunning) {
                // Output may have arrived between the read above and the program's end, so the
                // rest is collected before giving up.
                m_stdout += QString::fromUtf8(m_process.readAllStandardOutput());
                break;
            }
        }
        return m_stdout.count('\n') >= n;
    }

    QString Stdout() const { return m_stdout; }
    int Lines() const { return static_cast<int>(m_stdout.count('\n')); }

    // The shell carries out commands in order and "list" prints one line per device: once its
    // lines are out, every command before it is done.
    bool Sync(int devices) {
        // With 3 lines seen and 3 devices, this waits for a total of 6. The count must take in
        // units and HB7000s together.
        const int before = Lines();
        Command("list");
        return WaitForLines(before + devices);
    }

    // Hands the line to the program's stdin; on return the command need not have been carried out
    // yet.
    void Command(const char* line) {
        m_process.write(line);
        m_process.write("\n");
        m_process.waitForBytesWritten(kWaitMs);
    }

private:
    QProcess m_process;
    QString m_stdout;
};

TEST(RuSimProgram, ServesUnitsAndAnHb7000AndTakesCommandsUntilQuit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString log = dir.filePath("received.txt");
    RuSimProcess sim({"--unit", "127.0.3.10:18888:5:42", "--unit", "127.0.3.11:18888:6", "--hb7000",
                      "127.0.3.12:13000", "--hb-state", "4=30", "--auto-status", "--log", log,
                      "--stdin-commands"});
    // One line per listener: a connection tried before these are out could be refused.
    ASSERT_TRUE(sim.WaitForLines(3)) << sim.Stdout().toStdString();
    EXPECT_TRUE(sim.Stdout().contains("unit5 listening on 127.0.3.10:18888"));
    EXPECT_TRUE(sim.Stdout().contains("unit6 listening on 127.0.3.11:18888"));
    EXPECT_TRUE(sim.Stdout().contains("hb7000 listening on 127.0.3.12:13000"));

    TcpClient unit = TcpClient::Connect("127.0.3.10", 18888);
    ASSERT_TRUE(unit.IsConnected());
    // Two frames go out in one send, so the simulator has to cut them apart itself. The status 42
    // in the answer is the fourth field of the --unit argument.
    Bytes handshake = proto::LinkGreeting(5);
    const Bytes local = proto::LocalAddress(5, "127.0.0.1");
    handshake.insert(handshake.end(), local.begin(), local.end());
    ASSERT_TRUE(unit.Send(handshake));
    EXPECT_EQ(unit.Read(5, 3s), B("02 05 14 42 03")); // auto status
    ASSERT_TRUE(unit.Send(proto::UnitNumberQuery()));
    EXPECT_EQ(unit.Read(4, 3s), B("02 05 31 03"));

    // No Sync() is needed here: the read waits for the frame that the command causes.
    sim.Command("send unit5 02 05 17 03");
    EXPECT_EQ(unit.Read(4, 3s), B("02 05 17 03"));
    sim.Command("setstatus unit5 7f");
    sim.Command("status unit5");
    EXPECT_EQ(unit.Read(5, 3s), B("02 05 14 7F 03"));

    TcpClient hb = TcpClient::Connect("127.0.3.12", 13000);
    ASSERT_TRUE(hb.IsConnected());
    ASSERT_TRUE(hb.Send(proto::HubStatePoll()));
    // --hb-state 4=30 shows up as the 30 at byte 8, counted from 0; the other state bytes are 10.
    EXPECT_EQ(hb.Read(21, 3s), B("02 8A 10 10 10 10 10 10 30 10 10 10 10 10 10 10 10 10 10 10 03"));
    sim.Command("state hb7000 4 10");
    sim.Command("echo hb7000 on");
    // Stdin and the TCP connection have no order between them, so both commands must be done
    // before the poll is sent, or the old state could come back.
    ASSERT_TRUE(sim.Sync(3));
    // A poll and a second 4-byte frame in one send: the state answer comes first, then the second
    // frame wrapped between 02 09 1B 04 and 03, which makes 4 + 4 + 1 = 9 bytes.
    ASSERT_TRUE(hb.Send(B("02 8A 2A 03 02 09 41 03")));
    EXPECT_EQ(hb.Read(21, 3s), B("02 8A 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 10 03"));
    EXPECT_EQ(hb.Read(9, 3s), B("02 09 1B 04 02 09 41 03 03"));

    sim.Command("refuse unit6 on");
    ASSERT_TRUE(sim.Sync(3)) << sim.Stdout().toStdString();
    EXPECT_TRUE(sim.Stdout().contains("unit6 127.0.3.11:18888 refusing"))
        << sim.Stdout().toStdString();
    EXPECT_EQ(TcpClient::Connect("127.0.3.11", 18888).Error(), ECONNREFUSED);

    sim.Command("close unit5");
    EXPECT_TRUE(unit.WaitForEnd(3s));

    sim.Command("quit");
    ASSERT_TRUE(sim.Process().waitForFinished(kWaitMs));
    EXPECT_EQ(sim.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.Process().exitCode(), 0);
    EXPECT_EQ(TcpClient::Connect("127.0.3.10", 18888).Error(), ECONNREFUSED);

    // Read after the program has ended, so nothing is still waiting to be written.
    std::ifstream in(log.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(" unit5 02 05 11 03"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" hb7000 02 8A 2A 03"), std::string::npos) << text.str();
}

TEST(RuSimProgram, StopsCleanlyOnSigterm) {
    // With "-" the receive log goes to stdout, so the second line awaited below is the poll, not
    // another listener.
    RuSimProcess sim({"--hb7000", "127.0.3.20:13000", "--log", "-"});
    ASSERT_TRUE(sim.WaitForLines(1)) << sim.Stdout().toStdString();
    TcpClient hb = TcpClient::Connect("127.0.3.20", 13000);
    ASSERT_TRUE(hb.IsConnected());
    ASSERT_TRUE(hb.Send(proto::HubStatusPoll()));
    EXPECT_EQ(hb.Read(20, 3s).size(), 20u);
    ASSERT_TRUE(sim.WaitForLines(2)); // the recorded receive, on stdout
    EXPECT_TRUE(sim.Stdout().contains(" hb7000 02 8A 30 03\n")) << sim.Stdout().toStdString();

    sim.Process().terminate(); // SIGTERM
    ASSERT_TRUE(sim.Process().waitForFinished(kWaitMs));
    // An unhandled SIGTERM would be reported as CrashExit; a normal exit with 0 shows that the
    // program caught the signal and ended by itself.
    EXPECT_EQ(sim.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.Process().exitCode(), 0);
    EXPECT_TRUE(hb.WaitForEnd(3s));
}

TEST(RuSimProgram, ExplainsItselfAndRefusesBadArguments) {
    struct Case {
        QStringList args;
        int exitCode;
        const char* text; // in standard output for 0, in standard error otherwise
    };
    // Exit code 2 goes with arguments that are refused, 1 with a start that fails: both units in
    // the last case want the same address and port.
    const Case cases[] = {
        {{"--help"}, 0, "--stdin-commands"},
        {{}, 2, "nothing to simulate"},
        {{"--unit", "127.0.3.30"}, 2, "--unit needs"},
        {{"--unit", "127.0.3.31:18888:1", "--unit", "127.0.3.31:18888:2"}, 1, "cannot listen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        RuSimProcess sim(c.args);
        ASSERT_TRUE(sim.Process().waitForFinished(kWaitMs));
        EXPECT_EQ(sim.Process().exitCode(), c.exitCode);
        const QString out =
            QString::fromUtf8(c.exitCode == 0 ? sim.Process().readAllStandardOutput()
                                              : sim.Process().readAllStandardError());
        EXPECT_TRUE(out.contains(c.text)) << out.toStdString();
    }
}

} // namespace
