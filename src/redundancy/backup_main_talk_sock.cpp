#include "redundancy/backup_main_talk_sock.h"

#include <array>
#include <cerrno>
#include <cstdint>

void CBackupMainTalkSock::OnReceive(int /*error*/) {
    // Several heartbeats that arrive together are answered once.
    std::array<std::uint8_t, 256> discard{};
    bool any = false;
    for (int i = 0; i < 64; ++i) {
        const int n = Receive(discard.data(), static_cast<int>(discard.size()));
        if (n <= 0)
            break;
        any = true;
    }
    if (!any)
        return;
    m_replyDue = true;
    // The socket reports writable once after the accept, not continuously: the answer goes out
    // right after the read; when the socket has no room, its next writable report sends it.
    SendReply();
}

void CBackupMainTalkSock::OnSend(int /*error*/) {
    if (m_replyDue)
        SendReply();
}

void CBackupMainTalkSock::SendReply() {
    const char reply = kHeartbeat;
    const int sent = Send(&reply, 1);
    // A full socket keeps the answer due for its writable report; any other outcome, an error
    // included, ends it: the slave does not depend on the answer.
    if (sent < 0 && LastError() == EWOULDBLOCK)
        return;
    m_replyDue = false;
}
