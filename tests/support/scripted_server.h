#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net.h"
#include "support/unique_fd.h"
#include "waker.h"

namespace testsupport {

// Waits until `socket` is ready for `events` (platform::PollEvents); false when
// it is invalid, on timeout or error, and once `stop` is readable.
bool waitReady(platform::Socket socket, short events, platform::Socket stop,
               std::chrono::steady_clock::time_point deadline);

// Writes all of `bytes` on the non-blocking `socket` within a fixed bound;
// false when they cannot be written or `stop` becomes readable first.
bool sendAll(platform::Socket socket, platform::Socket stop,
             const std::vector<std::uint8_t>& bytes);

// The sockets of a scripted server: a listener on a free 127.0.0.x:port and
// a waker that becomes readable, and stays so, once the server is stopping.
class ScriptedListener {
public:
    explicit ScriptedListener(std::uint16_t port);

    const std::string& address() const { return address_; }
    // Connections poll this too, so that their waits end on stop.
    platform::Socket stopSocket() const { return stop_.pollable(); }

    // The next connection, non-blocking; nullopt once stopping. Throws
    // std::runtime_error when accepting fails for good.
    std::optional<UniqueSocket> accept();
    void requestStop() { stop_.wake(); }
    // Stops listening, so that clients are refused from now on.
    void close() { listener_.reset(); }

private:
    UniqueSocket listener_;
    std::string address_;
    platform::Waker stop_;
};

// What a scripted fake server shares: it listens on a free 127.0.0.x:port
// and, on its own thread, accepts one connection after another; for each it
// adds a Record, runs the script on the Connection made by `open` and then
// closes it and marks the record finished. Exceptions thrown by the script
// are recorded, not propagated. Record needs a `finished` flag, Connection
// a close().
template <class Connection, class Record>
class ScriptedServer {
public:
    using Script = std::function<void(Connection&)>;
    using Open = std::function<Connection(UniqueSocket socket, std::size_t index)>;

    ScriptedServer(std::uint16_t port, Script script, Open open)
        : listener_(port),
          script_(std::move(script)),
          open_(std::move(open)),
          thread_([this] { acceptLoop(); }) {}
    ~ScriptedServer() { stop(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    const std::string& address() const { return listener_.address(); }
    platform::Socket stopSocket() const { return listener_.stopSocket(); }

    // Closes the listener, ends a running script's waits and joins the
    // thread. Idempotent.
    void stop() {
        if (!thread_.joinable()) return;
        listener_.requestStop();
        thread_.join();
    }

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    void update(std::size_t index, const std::function<void(Record&)>& change) {
        std::lock_guard lock(mutex_);
        change(records_[index]);
        changed_.notify_all();
    }
    bool waitUntil(const std::function<bool(const std::vector<Record>&)>& done,
                   std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(records_); });
    }

private:
    void acceptLoop() {
        try {
            while (std::optional<UniqueSocket> socket = listener_.accept())
                serve(std::move(*socket));
        } catch (const std::runtime_error& error) {
            addError(error.what());
        }
        listener_.close();
    }

    void serve(UniqueSocket socket) {
        const std::size_t index = addRecord();
        Connection connection = open_(std::move(socket), index);
        try {
            script_(connection);
        } catch (const std::exception& error) {
            addError(error.what());
        } catch (...) {
            addError("unknown exception");
        }
        connection.close();
        update(index, [](Record& record) { record.finished = true; });
    }

    std::size_t addRecord() {
        std::lock_guard lock(mutex_);
        records_.emplace_back();
        changed_.notify_all();
        return records_.size() - 1;
    }

    void addError(std::string text) {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(text));
    }

    ScriptedListener listener_;
    Script script_;
    Open open_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Record> records_;
    std::vector<std::string> errors_;

    std::thread thread_;  // last, so that all it uses exists before it starts
};

}  // namespace testsupport
