// TCP connections for the I/O thread: opening with a deadline, then non-blocking reads
// and writes whose failures come back as texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "mqtt/client.h"
#include "net.h"

namespace mqtt {

class TcpConnection {
public:
    TcpConnection() = default;
    TcpConnection(platform::Socket socket, std::string local, std::string remote);
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;

    bool isOpen() const { return socket_ != platform::invalidSocket; }
    platform::Socket socket() const { return socket_; }
    const std::string& local() const { return local_; }
    const std::string& remote() const { return remote_; }

    struct IoResult {
        std::size_t bytes = 0;
        bool wouldBlock = false;
        std::string error;  // empty when the call succeeded; "EOF" at the end of the stream
    };
    IoResult readSome(std::span<std::uint8_t> buffer);
    IoResult writeSome(std::span<const std::uint8_t> bytes);
    void close();

private:
    std::string ioError(const char* operation, int error) const;

    platform::Socket socket_ = platform::invalidSocket;
    std::string local_;
    std::string remote_;
};

using platform::joinHostPort;

// Opens a TCP connection to host:port, name lookup included, within `timeout`. The error
// text names the operation and the platform's cause.
std::variant<TcpConnection, std::string> dialTcp(const std::string& host, const std::string& port,
                                                 Duration timeout);

}  // namespace mqtt
