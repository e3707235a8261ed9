#include "support/microsocks.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/fake_proxy.h"
#include "support/loopback.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Generous bounds: the machines running the tests are shared and noisy.
constexpr auto kStartBound = 10s;
constexpr auto kStopBound = 10s;
constexpr int kAddressAttempts = 50;

}  // namespace

Microsocks::Microsocks(std::optional<Login> login) {
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        // Holding the address until just before the start makes a clash with
        // another test's listener unlikely; a lost race shows as "in use".
        address_ = listenOnFreeLoopback(kSocksPort).address;
        do {
            bindAddress_ = randomLoopbackAddress();
        } while (bindAddress_ == address_);
        if (start(login) == StartResult::Running) return;
    }
    throw std::runtime_error("microsocks found no free loopback address");
}

Microsocks::~Microsocks() {
    process_->signal(SIGTERM);
    process_->waitForExit(kStopBound);  // kills it if SIGTERM did not end it
}

Microsocks::StartResult Microsocks::start(const std::optional<Login>& login) {
    std::vector<std::string> argv{
        "microsocks", "-i", address_, "-p", std::to_string(kSocksPort), "-b", bindAddress_};
    if (login) argv.insert(argv.end(), {"-u", login->user, "-P", login->password});
    process_ = std::make_unique<Process>(std::move(argv));

    // microsocks tells nothing when it listens; it is ready once a connection
    // is accepted. A failed bind makes it exit instead, which ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    auto pause = 10ms;
    while (std::chrono::steady_clock::now() < deadline) {
        if (connectLoopback(address_, kSocksPort, kStartBound).valid() && !process_->exitStatus()) {
            return StartResult::Running;
        }
        if (auto exit = process_->tryWaitForExit(pause)) {
            if (process_->stderrText().find("Address already in use") != std::string::npos) {
                return StartResult::AddressInUse;
            }
            throw std::runtime_error("microsocks ended (" + describe(*exit) +
                                     "): " + process_->stderrText());
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
    throw std::runtime_error("microsocks accepts no connection on " + address_ + ": " +
                             process_->stderrText());
}

}  // namespace testsupport
