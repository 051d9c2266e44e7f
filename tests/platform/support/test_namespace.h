#pragma once

#include <memory>
#include <string>

namespace tshb::test {

// A test host of our own: a network namespace joined to this one by a veth pair, with a /30
// of 198.18.0.0/15 chosen from the process id (near end here, far end in the namespace). Only
// root can make one. Removed again, with its links, when the object goes.
class TestNamespace final {
public:
    // Null with the reason when this process cannot make one.
    static std::unique_ptr<TestNamespace> Create(std::string& why);
    ~TestNamespace();
    TestNamespace(const TestNamespace&) = delete;
    TestNamespace& operator=(const TestNamespace&) = delete;

    const std::string& Name() const { return m_name; }
    const std::string& FarAddress() const { return m_far; }
    // Runs a command inside the namespace (through `ip netns exec`); true when it succeeded.
    bool Exec(const std::string& command) const;
    // Makes the far host drop (true) or answer (false) echo requests.
    bool IgnoreEchoes(bool ignore) const;
    // Moves the calling thread into the namespace; for threads made only for that.
    bool EnterOnThisThread() const;

private:
    TestNamespace() = default;
    std::string m_name;
    std::string m_nearLink;
    std::string m_far;
    bool m_made = false;
};

// True when this process runs as root.
bool IsRoot();

} // namespace tshb::test
