#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Keeps links off this hub's own application listener. Here every address of this host,
// 0.0.0.0 included, reaches the listener: an HB7000 link made to one would become the
// application session, relay its own polls back to itself and throw the real application out.
class OwnListenerGuard final {
public:
    // Where the listener listens: its bound address ("0.0.0.0": every address of this host) and
    // port. An empty address: no listener, nothing to keep links off.
    void SetListener(std::string address, std::uint16_t port);
    // True when a link to the address text on port would reach the listener. Says so on stderr
    // once for each address text of the named setting, not on every pass.
    bool Refuses(const std::string& setting, const std::string& text, std::uint16_t port);
    // The same judgement, without a word.
    bool ReachesListener(const std::string& text, std::uint16_t port) const;

private:
    mutable std::mutex m_mutex; // guards everything below
    std::string m_address;
    std::uint16_t m_port = 0;
    std::map<std::string, std::string> m_said; // setting -> the address text last said
};
