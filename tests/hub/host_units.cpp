#include "hub/host_units.h"

namespace tshb::test {

std::string HostUnitAddress(const NetNs& host, int slot) {
    return host.AddressAt(10 + slot);
}

std::unique_ptr<rusim::UnitSim> StartHostUnit(NetNs& host, int slot, bool echo) {
    const std::string address = HostUnitAddress(host, slot);
    if (!host.AddHostAddress(address))
        return nullptr;
    rusim::UnitConfig config;
    config.address = address;
    config.unitNumber = static_cast<std::uint8_t>(slot);
    config.echo = echo;
    auto unit = std::make_unique<rusim::UnitSim>(config);
    if (!unit->Start())
        return nullptr;
    return unit;
}

std::string UnitSetting(int slot, const std::string& address) {
    return "\"RU" + std::to_string(slot) + "\"=\"" + address + "\"";
}

} // namespace tshb::test
