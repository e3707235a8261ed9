// The platform's socket waits and error texts, on real loopback connections.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net.h"
#include "support/loopback.h"
#include "support/sockets.h"

namespace {

using namespace std::chrono_literals;
using testsupport::UniqueSocket;

constexpr auto kBound = 10s;

std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + kBound;
}

bool waitFor(const UniqueSocket& socket, short events) {
    platform::PollEntry entry{socket.get(), events, 0};
    return testsupport::pollUntil({&entry, 1}, deadline()) == 1 && (entry.revents & events);
}

struct Connection {
    UniqueSocket client;  // blocking
    UniqueSocket server;  // non-blocking, as accepted
};

std::vector<Connection> openConnections(std::size_t count) {
    const testsupport::LoopbackListener listener = testsupport::listenOnFreeLoopback();
    std::vector<Connection> connections;
    for (std::size_t i = 0; i < count; ++i) {
        Connection connection;
        connection.client =
            testsupport::connectLoopback(listener.address, testsupport::kMqttPort, kBound);
        EXPECT_TRUE(connection.client.valid());
        EXPECT_TRUE(waitFor(listener.socket, platform::readable));
        int error = 0;
        connection.server = testsupport::acceptConnection(listener.socket, error);
        EXPECT_TRUE(connection.server.valid()) << platform::errorText(error);
        connections.push_back(std::move(connection));
    }
    return connections;
}

// One wait over every connection's two ends: each client end asked whether it can write, each
// server end whether it can read, where every other client has sent a byte. The list is
// shorter and longer than what the wait keeps without allocating.
TEST(PollSockets, ReportsEachEntryOfListsOfAnyLength) {
    for (const std::size_t count : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE("connections: " + std::to_string(count));
        const std::vector<Connection> connections = openConnections(count);
        ASSERT_FALSE(HasFailure());
        int sent = 0;
        for (std::size_t i = 1; i < count; i += 2) {
            const std::uint8_t byte = 0x5A;
            ASSERT_EQ(platform::sendSome(connections[i].client.get(), {&byte, 1}).bytes, 1u);
            ASSERT_TRUE(waitFor(connections[i].server, platform::readable));
            ++sent;
        }

        std::vector<platform::PollEntry> entries;
        for (const Connection& connection : connections) {
            entries.push_back({connection.client.get(), platform::writable, 0});
            entries.push_back({connection.server.get(), platform::readable, 0});
        }
        int error = 0;
        EXPECT_EQ(platform::pollSockets(entries, 0, error), static_cast<int>(count) + sent)
            << platform::errorText(error);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(entries[2 * i].revents, platform::writable) << "client " << i;
            EXPECT_EQ(entries[2 * i + 1].revents, i % 2 == 1 ? platform::readable : 0)
                << "server " << i;
        }
    }
}

#ifndef _WIN32
// poll refuses a list longer than the number of descriptors the process may hold; the wait
// fails with the system's error number.
TEST(PollSockets, AFailedWaitGivesItsErrorNumber) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Negative descriptors are skipped by poll, so only the length can fail it.
    std::vector<platform::PollEntry> entries(lowered.rlim_cur + 1,
                                             {platform::kInvalidSocket, platform::readable, 0});
    int error = 0;
    const int ready = platform::pollSockets(entries, 0, error);
    setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(ready, -1);
    EXPECT_EQ(error, EINVAL);
}

// The system's texts, first letter in lower case, the same on every thread at once.
TEST(ErrorText, GivesTheSystemsDescription) {
    const std::vector<std::pair<int, std::string>> cases = {
        {ECONNREFUSED, "connection refused"},
        {ETIMEDOUT, "connection timed out"},
        {ECONNRESET, "connection reset by peer"},
        {EPIPE, "broken pipe"},
        {0, "success"},
        {-1, "unknown error -1"},
        {100000, "unknown error 100000"},
    };
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cases, t] {
            const int unknown = 200000 + t;
            for (int round = 0; round < 200; ++round) {
                for (const auto& [error, text] : cases) EXPECT_EQ(platform::errorText(error), text);
                EXPECT_EQ(platform::errorText(unknown), "unknown error " + std::to_string(unknown));
            }
        });
    }
}
#endif

}  // namespace
