#pragma once

#include <cstdint>
#include <string>

// Where the hub listens and which ports its peers have. The program always uses the defaults;
// in-process tests move them so several hubs and simulators can share the loopback range.
struct HubNetConfig {
    std::string listenAddress;          // empty: every local address
    std::uint16_t listenPort = 3000;    // user applications
    std::uint16_t unitPort = 8888;      // RU units
    std::uint16_t hb7000Port = 3000;    // the HB7000 hub in slot 16
    // The redundant pair: where a Backup Main hub's server for its slave listens (empty: every
    // local address), and the port of that server, on which a Backup Slave reaches its main.
    std::string pairAddress;
    std::uint16_t pairPort = 8123;
};
