#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_broker.h"

namespace testsupport {

// A fake broker that accepts a program's CONNECT and acknowledges its online report,
// noting where each connection came from: through a proxy, the proxy's outgoing address.
class RecordingBroker {
public:
    explicit RecordingBroker(std::chrono::milliseconds bound);

    const std::string& address() const { return broker_.address(); }
    bool waitForOnlineReport() { return broker_.waitForPackets(0, 2, bound_); }
    // "" before the first connection.
    std::string firstPeer() const;

private:
    std::chrono::milliseconds bound_;
    mutable std::mutex mutex_;
    std::vector<std::string> peers_;
    FakeBroker broker_;
};

}  // namespace testsupport
