#pragma once

#include "platform/icmp_echo.h"

namespace plat {

// Echo requests from this process's own ICMP sockets: a datagram socket, whose kernel sets the
// identifier and delivers only the answers to it, or a raw socket, which sees every ICMP
// message arriving at the machine and so matches answers by identifier and sequence.
class IcmpSocketEcho final : public IcmpEcho {
public:
    explicit IcmpSocketEcho(IcmpMethod method);
    // Whether this process may open such a socket; the reason in `why` when not.
    static bool Usable(IcmpMethod method, std::string& why);

    IcmpMethod Method() const override { return m_method; }
    EchoAsk Exchange(std::uint32_t address, std::uint8_t ttl, std::uint32_t timeoutMs,
                  std::uint8_t dataSize, EchoExchange& out, int& error) override;

private:
    int OpenSocket() const;
    IcmpMethod m_method;
};

} // namespace plat
