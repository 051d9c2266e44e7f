#pragma once

#include "platform/event_socket.h"

// The Backup Main hub's end of its slave's heartbeat connection: whatever the slave sends is
// read and answered once with the byte '1'.
class CBackupMainTalkSock final : public plat::EventSocket {
public:
    static constexpr char kHeartbeat = '1';

    CBackupMainTalkSock() = default;
    ~CBackupMainTalkSock() override = default;

    bool IsReplyDue() const { return m_replyDue; }

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;

private:
    void SendReply();

    bool m_replyDue = false;
};
