#pragma once

namespace tavolen::testing {

// Moves the calling thread into a network namespace of its own with loopback up, so that what a
// root test or benchmark sends (to a registry, a bridge, containers) never leaves it; the thread
// returns to its earlier namespace when the object goes, and the namespace with its interfaces
// and firewall rules disappears once nothing uses it. Processes and threads started from this
// thread afterwards inherit the namespace. Needs root; throws std::runtime_error.
class NetworkNamespace
{
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

private:
    int m_original = -1;
};

} // namespace tavolen::testing
