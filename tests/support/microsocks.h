#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace testsupport {

// Debian's microsocks SOCKS5 server on a free 127.0.0.x:1080 (kSocksPort),
// its outgoing connections bound to another loopback address so that a
// target can tell them apart. With a login, it accepts only that user name
// and password. Throws std::runtime_error when it cannot be started.
class Microsocks {
public:
    struct Login {
        std::string user;
        std::string password;
    };

    explicit Microsocks(std::optional<Login> login = std::nullopt);
    ~Microsocks();
    Microsocks(const Microsocks&) = delete;
    Microsocks& operator=(const Microsocks&) = delete;

    const std::string& address() const { return address_; }
    // The address that connections to targets come from.
    const std::string& bindAddress() const { return bindAddress_; }

private:
    enum class StartResult { Running, AddressInUse };
    StartResult start(const std::optional<Login>& login);

    std::string address_;
    std::string bindAddress_;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
