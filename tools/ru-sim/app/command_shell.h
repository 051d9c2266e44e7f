#pragma once

#include <rusim/peer.h>
#include <string>
#include <string_view>
#include <vector>

namespace rusim::cli {

// Carries out the stdin commands of ru-sim on a set of simulated devices, which it does not own.
class CommandShell final {
public:
    enum class Outcome { Done, Failed, Quit };

    struct Result {
        Outcome outcome = Outcome::Done;
        std::string text; // output for Done (may be empty), the reason for Failed
    };

    explicit CommandShell(std::vector<Peer*> peers);

    Result Execute(std::string_view line);
    static std::string CommandHelp();

private:
    Peer* Find(std::string_view name) const;
    std::string List() const;

    std::vector<Peer*> m_peers;
};

} // namespace rusim::cli
