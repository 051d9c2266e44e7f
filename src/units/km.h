#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <string>

// A small blocking TCP client for short exchanges: connect with a time-out, send one buffer,
// wait a bounded time for a reply. Every operation returns when it is done or when its wait
// ends, on the caller's own thread, and never later than a stop request of that thread
// (plat::StopRequested(): the thread's stop token or its cancel check), so that a supervisor
// or a scan that is being stopped is never held in a connect or a receive.
//
// Used by one thread at a time; the Backup Slave supervisor serialises its two threads' calls.
class CKm final {
public:
    static constexpr int kReceiveArea = 256;
    // The fixed waits of a send and a receive.
    static constexpr std::chrono::microseconds kSendWait{800};
    static constexpr std::chrono::microseconds kReceiveWait{1'003'000};
    // What a connect waits for until SetTimeout or ConnectTimeout sets another bound.
    static constexpr int kDefaultConnectMs = 5000;

    CKm();
    virtual ~CKm();
    CKm(const CKm&) = delete;
    CKm& operator=(const CKm&) = delete;

    // 0 connected (also when already connected, to whatever address), -1 failed, refused, timed
    // out or stopped; a failed connect leaves no socket behind. address is dotted IPv4 text.
    int ConnectTimeout(const std::string& address, std::uint16_t port, int timeoutMs);
    // 0 sent; -1 the send failed; -2 not connected or not writable within 800 µs.
    int SendData(const void* data, int length);
    // n > 0 bytes copied into buffer (size at most 256); 0 not connected, or nothing readable
    // within 1.003 s (or until a stop request); -1 the peer closed or the receive failed.
    int ReceiveData(void* buffer, int size);
    // Closes the connection if one is up.
    void Disconnect();
    // Closes the socket whatever the state.
    void CloseSocket();
    // The bound of the next connect's wait.
    void SetTimeout(int milliseconds);
    std::chrono::microseconds ConnectWait() const { return m_connectWait; }
    // Small-packet delay off (true when that worked) and a send buffer of 1024 bytes.
    bool SetSocketOptions();
    void SetBlocking();
    bool IsConnected() const { return m_connected; }
    // This end's address of the connection (the address of the interface towards the peer),
    // dotted; empty when not connected.
    std::string LocalAddress() const;
    // Connected, and the peer has closed its end or reset the connection (looked at without
    // waiting; bytes it sent before may still be unread).
    bool IsPeerGone() const;

private:
    enum class Wait { Ready, TimedOut, Stopped };
    // Waits until the socket reports one of events, the bound passes or the calling thread is
    // asked to stop.
    Wait WaitFor(short events, std::chrono::microseconds bound);

    sockaddr_in m_peer{};
    int m_socket = -1;
    std::chrono::microseconds m_connectWait{std::chrono::milliseconds(kDefaultConnectMs)};
    bool m_connected = false;
    int m_wakeFd = -1; // eventfd that the calling thread's stop request rings
    std::array<std::uint8_t, kReceiveArea> m_receiveArea{};
};

// Keeps the UI thread's windows alive between slow network steps of a caller on the UI thread;
// on any other thread there is nothing to pump and it does nothing.
void PumpWaitingMessages();
