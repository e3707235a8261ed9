/*
 * Runs a real mosquitto broker and its command-line clients as child processes for tests. A
 * broker's constructor fills a temporary directory with password, ACL and configuration files,
 * then tries loopback addresses until a start succeeds. Address and directory stay the same across
 * a stop and restart, while the process and its log belong to one run. Readiness is read from the
 * broker's log and then proved with a connection. A subscriber counts as ready only once a marker,
 * published through the same broker, has come back in its output.
 */
#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/loopback.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Generous bounds: the machines running the tests are shared and noisy.
constexpr auto kStartBound = 10s;
constexpr auto kStopBound = 10s;
constexpr auto kClientToolBound = 10s;
constexpr auto kSubscribeBound = 10s;
constexpr int kAddressAttempts = 50;
constexpr const char* kMarkerPayload = "subscribed";

std::filesystem::path makeTemporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mosquitto-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and the returned pattern is then the real directory.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The text ends in a line feed, which start() relies on when it appends the TLS listener's lines.
// Only the paths of the password and ACL files go in here; the constructor writes the files
// themselves.
std::string configuration(const std::string& address, const std::filesystem::path& directory,
                          bool persistence, bool passwords, bool acl) {
    std::string text = "listener " + std::to_string(kMqttPort) + " " + address +
                       "\n"
                       "allow_anonymous true\n"
                       "log_dest stderr\n"
                       "log_timestamp false\n";
    // Nothing queued for a client may be dropped, absent or slow: on a loaded machine an
    // audit's subscriber falls behind a thousand pads for a moment, and by default mosquitto
    // drops what comes beyond its 1,000 queued messages.
    text += "max_queued_messages 0\n";
    if (persistence) {
        text += "persistence true\npersistence_location " + directory.string() + "/\n";
    } else {
        text += "persistence false\n";
    }
    if (passwords) text += "password_file " + (directory / "passwords").string() + "\n";
    if (acl) text += "acl_file " + (directory / "acl").string() + "\n";
    // As root, mosquitto would otherwise switch to the user "mosquitto",
    // which need not exist on every machine.
    if (::geteuid() == 0) text += "user root\n";
    return text;
}

// "address:port" of a connected socket's own end, as mosquitto logs it.
std::string localEndpoint(int fd) {
    // The kernel picks the port of an outgoing connection, so the socket has to be asked for it.
    // It comes in network byte order, hence ntohs below.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

std::string uniqueMarkerTopic() {
    // The process id keeps test programs running side by side apart, the counter the subscribers
    // within one program, even when several threads make them.
    static std::atomic<unsigned> counter{0};
    return "test-support/subscribed/" + std::to_string(::getpid()) + "/" +
           std::to_string(counter++);
}

// The complete lines of mosquitto_sub's output, less the marker's.
std::vector<std::string> messageLines(const std::string& out, const std::string& markerLine) {
    // A last line without its line feed may still be incomplete and is left out until the rest
    // arrives: "a 1\nb" gives only "a 1".
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        // The marker may have been published more than once before it first came back, so later
        // copies can still arrive and have to be dropped too.
        if (line != markerLine) result.push_back(std::move(line));
    }
    return result;
}

}  // namespace

MosquittoBroker::MosquittoBroker(bool persistence,
                                 std::vector<std::pair<std::string, std::string>> users,
                                 std::string acl)
    : MosquittoBroker(persistence, std::move(users), std::move(acl), std::nullopt) {}

MosquittoBroker::MosquittoBroker(TlsListener tls)
    : MosquittoBroker(false, {}, {}, std::move(tls)) {}

MosquittoBroker::MosquittoBroker(bool persistence,
                                 std::vector<std::pair<std::string, std::string>> users,
                                 std::string acl, std::optional<TlsListener> tls)
    : directory_(makeTemporaryDirectory()),
      persistence_(persistence),
      passwords_(!users.empty()),
      acl_(!acl.empty()),
      tls_(std::move(tls)) {
    // When this constructor throws, the destructor does not run, so the directory has to be
    // removed here.
    try {
        // Without -c, mosquitto_passwd only updates a file that exists, so an empty one is made
        // first.
        if (passwords_) std::ofstream(directory_ / "passwords");
        if (acl_) std::ofstream(directory_ / "acl") << acl;
        for (const auto& [name, password] : users) {
            const auto added = runProcess(
                {"mosquitto_passwd", "-b", (directory_ / "passwords").string(), name, password}, {},
                kStartBound);
            if (added.exit.code != 0)
                throw std::runtime_error("mosquitto_passwd failed: " + added.err);
        }
        // Only a taken address leads to another attempt; any other failure leaves start() as an
        // exception and ends the loop at once.
        for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
            address_ = randomLoopbackAddress();
            if (start() == StartResult::Running) return;
        }
        throw std::runtime_error("mosquitto found no free loopback address; last log:\n" +
                                 lastLog_);
    } catch (...) {
        std::filesystem::remove_all(directory_);
        throw;
    }
}

MosquittoBroker::~MosquittoBroker() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

MosquittoBroker::StartResult MosquittoBroker::start() {
    std::filesystem::path configPath = directory_ / "mosquitto.conf";
    std::string text = configuration(address_, directory_, persistence_, passwords_, acl_);
    if (tls_) {
        // The certificate is asked for at each start with the address in use, so an attempt on
        // another address gets one of its own.
        const IssuedCertificate server = tls_->serverCertificate(address_);
        // Mosquitto applies these certificate settings to the listener named last, so they must
        // follow this line; the plain listener stays without TLS.
        text += "listener " + std::to_string(kMqttTlsPort) + " " + address_ + "\ncafile " +
                tls_->caFile.string() + "\ncertfile " + server.certificate.string() + "\nkeyfile " +
                server.key.string() + "\nrequire_certificate " +
                (tls_->requireCertificate ? "true" : "false") + "\n";
    }
    // The temporary stream closes at the end of the statement, so the configuration is written out
    // before mosquitto starts to read it.
    std::ofstream(configPath) << text;
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", configPath.string()});
    // mosquitto logs "running" once its listener is open; a failed bind makes
    // it log the error and exit instead.
    if (!process_->waitForStderr(" running\n", kStartBound)) {
        // stop() copies the child's output to lastLog_, so it has to come before the search below.
        // It also ends a broker that is still running when the wait has run out.
        stop();
        if (lastLog_.find("Address already in use") != std::string::npos) {
            return StartResult::AddressInUse;
        }
        throw std::runtime_error("mosquitto did not start on " + address_ + "; log:\n" + lastLog_);
    }
    // "running" comes shortly before the event loop starts, and a SIGTERM in
    // between is lost; the log line for an accepted connection comes from
    // the loop itself.
    UniqueFd probe = connectLoopback(address_, kMqttPort, kStartBound);
    if (!probe.valid() ||
        !process_->waitForStderr("New connection from " + localEndpoint(probe.get()) + " ",
                                 kStartBound)) {
        stop();
        throw std::runtime_error("mosquitto accepts no connection on " + address_ + "; log:\n" +
                                 lastLog_);
    }
    return StartResult::Running;
}

pid_t MosquittoBroker::pid() const { return process_ ? process_->pid() : -1; }

void MosquittoBroker::stop() {
    // A repeated call, such as the destructor's after an explicit stop(), changes nothing, and
    // lastLog_ keeps the text of the last run.
    if (!process_) return;
    // mosquitto blocks SIGTERM while it waits for network events, and when
    // idle that wait can be long. A new connection ends the wait; the signal
    // is repeated in case one got lost.
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    // The waits run 100, 200, 400 and 800 ms, then 1 s each, so a broker that reacts quickly costs
    // little time.
    auto wait = 100ms;
    do {
        process_->signal(SIGTERM);
        if (process_->tryWaitForExit(wait)) break;
        connectLoopback(address_, kMqttPort, wait);
        wait = std::min(wait * 2, std::chrono::milliseconds(1s));
    } while (std::chrono::steady_clock::now() < deadline);
    // If the broker has ended, this returns at once; otherwise the zero timeout has it killed.
    process_->waitForExit(0ms);
    // The log lives in the Process object and must be copied out before the reset.
    lastLog_ = process_->stderrText();
    process_.reset();
}

void MosquittoBroker::restart() {
    stop();
    // No other address is tried here, unlike in the constructor: a subscriber that reconnects by
    // itself knows only the old one.
    if (start() == StartResult::AddressInUse) {
        throw std::runtime_error("mosquitto cannot restart: " + address_ + ":1883 is taken");
    }
}

std::string MosquittoBroker::log() const { return process_ ? process_->stderrText() : lastLog_; }

std::size_t MosquittoBroker::connectionsFrom(const std::string& address) const {
    // The text covers one run, so a restart begins the count anew. Connections made by start() and
    // stop() count too when the log shows them from this address.
    const std::string text = log();
    const std::string marker = "New connection from " + address + ":";
    std::size_t count = 0;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        ++count;
    }
    return count;
}

ProcessResult publishWithMosquittoPub(const std::string& address, const std::string& topic,
                                      const std::string& payload, int qos) {
    ProcessOptions options;
    options.stdinData = payload;
    // With -s, mosquitto_pub sends all of its standard input as one message, so line feeds stay
    // part of the payload.
    return runProcess({"mosquitto_pub", "-h", address, "-p", std::to_string(kMqttPort), "-q",
                       std::to_string(qos), "-t", topic, "-s"},
                      std::move(options), kClientToolBound);
}

namespace {

std::vector<std::string> subscriberCommand(const std::string& brokerAddress,
                                           const std::string& topicFilter, int qos,
                                           const std::string& markerTopic,
                                           std::vector<std::string> sessionArguments) {
    // -v prints the topic before each payload, which is the form markerLine_ has. The one -q
    // applies to both filters.
    std::vector<std::string> command{"mosquitto_sub",
                                     "-h",
                                     brokerAddress,
                                     "-p",
                                     std::to_string(kMqttPort),
                                     "-v",
                                     "-q",
                                     std::to_string(qos),
                                     "-t",
                                     topicFilter,
                                     "-t",
                                     markerTopic};
    command.insert(command.end(), sessionArguments.begin(), sessionArguments.end());
    return command;
}

}  // namespace

Subscriber::Subscriber(const std::string& brokerAddress, const std::string& topicFilter, int qos)
    : Subscriber(brokerAddress, topicFilter, qos, {}) {}

// QoS 1 gives the kept session its use: by default mosquitto queues no QoS 0 messages for an
// absent client. -c needs the fixed id from -i, by which the broker knows the session again.
Subscriber::Subscriber(const std::string& brokerAddress, const std::string& topicFilter,
                       const std::string& clientId)
    : Subscriber(brokerAddress, topicFilter, 1, {"-c", "-i", clientId}) {}

// Members are initialised in the order of their declaration, and both markerLine_ and process_ use
// markerTopic_, so it must stay declared before them.
Subscriber::Subscriber(const std::string& brokerAddress, const std::string& topicFilter, int qos,
                       std::vector<std::string> sessionArguments)
    : markerTopic_(uniqueMarkerTopic()),
      markerLine_(markerTopic_ + " " + kMarkerPayload),
      process_(subscriberCommand(brokerAddress, topicFilter, qos, markerTopic_,
                                 std::move(sessionArguments))) {
    // Both filters go in one SUBSCRIBE, so a marker that comes back proves
    // the test's filter is in place too. Markers published before that are
    // dropped by the broker, hence the repetition with a growing wait.
    const auto deadline = std::chrono::steady_clock::now() + kSubscribeBound;
    auto wait = 100ms;
    while (std::chrono::steady_clock::now() < deadline) {
        // A subscriber that has exited can no longer print the marker, so the loop ends early and
        // the error below reports its output.
        if (process_.exitStatus()) break;
        // A failed publish is no error here; the next round sends another marker.
        publishWithMosquittoPub(brokerAddress, markerTopic_, kMarkerPayload, 0);
        if (process_.waitForStdout(markerLine_ + "\n", wait)) return;
        wait = std::min(wait * 2, std::chrono::milliseconds(1s));
    }
    throw std::runtime_error("mosquitto_sub did not subscribe to " + topicFilter + " at " +
                             brokerAddress + ": " + process_.stderrText());
}

bool Subscriber::waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
    // The predicate runs while Process holds its mutex, so it works on the text it is handed;
    // calling lines() here would take that mutex a second time. The result is false if the output
    // ends before enough lines came.
    return process_.waitForOutput(
        [&](const std::string& out, const std::string&) {
            return messageLines(out, markerLine_).size() >= count;
        },
        timeout);
}

std::vector<std::string> Subscriber::lines() const {
    return messageLines(process_.stdoutText(), markerLine_);
}

std::string Subscriber::output() const {
    std::string result;
    // Each line gets back the line feed that messageLines() cut off, so a payload with line feeds
    // of its own comes out as printed, though lines() splits it.
    for (const std::string& line : lines()) result += line + "\n";
    return result;
}

}  // namespace testsupport
