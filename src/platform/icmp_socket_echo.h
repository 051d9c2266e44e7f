#pragma once

#include "platform/icmp_echo.h"

namespace plat {

// Echo requests from this process's own ICMP sockets: a datagram socket, whose kernel sets the
// identifier and delivers only the answers to it, or a raw socket, which would see every ICMP
// message arriving at the machine: a socket filter lets through only its own echo reply and
// error messages, and the exchange still matches answers by identifier and sequence.
class IcmpSocketEcho final : public IcmpEcho {
public:
    explicit IcmpSocketEcho(IcmpMethod method);
    // Whether this process may open such a socket; the reason in `why` when not.
    static bool Usable(IcmpMethod method, std::string& why);

    IcmpMethod Method() const override { return m_method; }
    EchoAsk Exchange(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                     std::uint8_t dataSize, EchoExchange& out, int& error) override;

    // Lets through to a raw ICMP socket only the echo reply with this identifier and sequence,
    // and error messages. False when the filter could not be attached (the socket then hears
    // everything, as before).
    static bool KeepOnlyRepliesTo(int fd, std::uint16_t identifier, std::uint16_t sequence);

private:
    int OpenSocket() const;
    IcmpMethod m_method;
};

} // namespace plat
