#include "loop.h"

#include <algorithm>

namespace fleet {
namespace {

using asio::ip::tcp;

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// A socket error as the session takes it, worded and sorted as excute's: the operation, the
// two ends, and the system's reason (Asio's socket errors are the system's error numbers).
mqtt::Error socketError(const asio::error_code& code, const std::string& what) {
    if (code == asio::error::eof) return {mqtt::ErrorKind::EndOfStream, "EOF"};
    return mqtt::systemFailure(what + ": " + platform::errorText(code.value()), code.value());
}

}  // namespace

Loop::Loop(const LoopSettings& settings, std::uint32_t firstPad, std::uint32_t padCount,
           std::uint64_t firstDeviceId)
    : settings_(settings), firstPad_(firstPad) {
    slots_.reserve(padCount);
    for (std::uint32_t i = 0; i < padCount; ++i) {
        slots_.emplace_back(Pad(firstPad + i, firstDeviceId + firstPad + i, settings.pad));
    }
}

mqtt::Time Loop::now() {
    return std::chrono::duration_cast<mqtt::Time>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void Loop::start() {
    budgetAt_ = now();
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        slots_[i].pad.start(budgetAt_, stats_);
        afterEvent(i);
    }
}

std::uint32_t Loop::switchMode(PadRange range, std::int64_t mode) {
    std::uint32_t switched = 0;
    const std::uint32_t last = firstPad_ + static_cast<std::uint32_t>(slots_.size()) - 1;
    if (slots_.empty() || range.last < firstPad_ || range.first > last) return 0;
    const auto t = now();
    for (std::uint32_t pad = std::max(range.first, firstPad_); pad <= std::min(range.last, last);
         ++pad) {
        const std::uint32_t index = pad - firstPad_;
        slots_[index].pad.switchMode(t, mode, stats_);
        afterEvent(index);
        ++switched;
    }
    return switched;
}

std::uint64_t Loop::unacknowledged() const {
    std::uint64_t count = 0;
    for (const auto& slot : slots_) count += slot.pad.unacknowledged();
    return count;
}

void Loop::afterEvent(std::uint32_t index) {
    for (auto& next : slots_[index].pad.takeConnectionActions()) {
        if (std::holds_alternative<mqtt::action::Open>(next)) {
            requestOpen(index);
        } else if (auto* bytes = std::get_if<mqtt::action::Write>(&next)) {
            write(index, std::move(bytes->bytes));
        } else if (std::holds_alternative<mqtt::action::Close>(next)) {
            drop(slots_[index]);
        }
    }
    armRead(index);
    reschedule(index);
}

// ---- opening, paced by the ramp --------------------------------------------------------------

void Loop::requestOpen(std::uint32_t index) {
    Slot& slot = slots_[index];
    // A new try abandons whatever the last one left open or opening.
    drop(slot);
    ++slot.wantedOpen;
    if (settings_.rampPerSecond <= 0) {
        openNow(index);
        return;
    }
    opens_.push_back({index, slot.wantedOpen});
    releaseOpens();
}

void Loop::releaseOpens() {
    // The budget grows with time at the ramp's rate; a tenth of a second's worth may gather.
    const auto t = now();
    const double rate = settings_.rampPerSecond;
    openBudget_ =
        std::min(std::max(1.0, rate / 10),
                 openBudget_ + rate * std::chrono::duration<double>(t - budgetAt_).count());
    budgetAt_ = t;
    while (!opens_.empty() && openBudget_ >= 1) {
        const QueuedOpen next = opens_.front();
        opens_.pop_front();
        // An Open superseded by a later one, or by the pad's giving up, is dropped.
        if (next.wanted != slots_[next.slot].wantedOpen) continue;
        openBudget_ -= 1;
        openNow(next.slot);
    }
    if (opens_.empty() || rampArmed_) return;
    rampArmed_ = true;
    const auto wait = std::chrono::duration<double>((1 - openBudget_) / rate);
    rampTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    rampTimer_.async_wait([this](const asio::error_code& code) {
        rampArmed_ = false;
        if (!code) releaseOpens();
    });
}

void Loop::openNow(std::uint32_t index) {
    Slot& slot = slots_[index];
    const std::uint32_t generation = slot.generation;
    auto& socket = slot.socket.emplace(context_);
    const auto& target = settings_.proxy ? settings_.proxy->proxy : settings_.broker;
    socket.async_connect(target, [this, index, generation](const asio::error_code& code) {
        Slot& opened = slots_[index];
        if (opened.generation != generation) return;  // abandoned meanwhile
        if (!code) {
            connected(index);
            return;
        }
        drop(opened);
        if (settings_.proxy) {
            proxyFailed(
                index, {},
                socketError(code, "dial tcp " + settings_.proxy->proxyText + ": connect").text);
            return;
        }
        opened.pad.openFailed(now(), socketError(code, "dial tcp " + brokerText() + ": connect"),
                              stats_);
        afterEvent(index);
    });
}

std::string Loop::brokerText() const {
    if (settings_.proxy) {
        return mqtt::joinHostPort(settings_.proxy->brokerHost, settings_.proxy->brokerPort);
    }
    return endpointText(settings_.broker);
}

void Loop::connected(std::uint32_t index) {
    Slot& slot = slots_[index];
    asio::error_code ignored;
    slot.socket->set_option(tcp::no_delay(true), ignored);
    slot.socket->non_blocking(true, ignored);
    if (settings_.proxy && !slot.handshake) {
        const auto& hop = *settings_.proxy;
        auto started =
            mqtt::socks5::Handshake::start(hop.credentials, hop.brokerHost, hop.brokerPort);
        if (auto* refused = std::get_if<mqtt::socks5::Handshake::Failure>(&started)) {
            proxyFailed(index, refused->step, refused->cause);
            return;
        }
        slot.handshake = std::make_unique<mqtt::socks5::Handshake>(
            std::move(std::get<mqtt::socks5::Handshake>(started)));
        continueHandshake(index);
        return;
    }
    slot.handshake.reset();
    const std::uint32_t generation = slot.generation;
    const auto local = slot.socket->local_endpoint(ignored);
    slot.pad.opened(now(), {endpointText(local), brokerText(), settings_.proxy.has_value()},
                    stats_);
    // A pad that has given up this try (its deadline passed) does not want it.
    if (!slot.pad.reading() && slot.generation == generation) drop(slot);
    afterEvent(index);
}

// One request and its reply at a time, each reply read exactly, so that no byte after it is
// taken from what becomes the broker's stream.
void Loop::continueHandshake(std::uint32_t index) {
    Slot& slot = slots_[index];
    if (slot.handshake->done()) {
        connected(index);
        return;
    }
    const std::uint32_t generation = slot.generation;
    slot.writing = slot.handshake->takeRequest();
    asio::async_write(
        *slot.socket, asio::buffer(slot.writing),
        [this, index, generation](const asio::error_code& code, std::size_t) {
            Slot& sent = slots_[index];
            if (sent.generation != generation) return;
            if (code) {
                proxyFailed(index, sent.handshake->step(), socketError(code, "write").text);
                return;
            }
            sent.writing.assign(sent.handshake->needed(), 0);
            asio::async_read(
                *sent.socket, asio::buffer(sent.writing),
                [this, index, generation](const asio::error_code& readCode, std::size_t got) {
                    Slot& answered = slots_[index];
                    if (answered.generation != generation) return;
                    if (readCode) {
                        const bool cutShort = readCode == asio::error::eof && got != 0;
                        proxyFailed(
                            index, answered.handshake->step(),
                            cutShort ? "unexpected EOF" : socketError(readCode, "read").text);
                        return;
                    }
                    if (auto refused = answered.handshake->received(answered.writing)) {
                        proxyFailed(index, refused->step, refused->cause);
                        return;
                    }
                    continueHandshake(index);
                });
        });
}

void Loop::proxyFailed(std::uint32_t index, const std::string& step, const std::string& cause) {
    Slot& slot = slots_[index];
    drop(slot);
    std::string text = "socks5 " + settings_.proxy->proxyText + "->" + brokerText() + ": ";
    if (!step.empty()) text += step + ": ";
    slot.pad.openFailed(now(), {mqtt::ErrorKind::ProxyFailed, text + cause}, stats_);
    afterEvent(index);
}

void Loop::drop(Slot& slot) {
    if (!slot.socket) return;
    asio::error_code ignored;
    slot.socket->close(ignored);
    slot.socket.reset();
    slot.writing = {};
    slot.readWaiting = false;
    slot.handshake.reset();
    ++slot.generation;
}

// ---- reading and writing ---------------------------------------------------------------

void Loop::armRead(std::uint32_t index) {
    Slot& slot = slots_[index];
    if (slot.readWaiting || !slot.socket || !slot.pad.reading()) return;
    slot.readWaiting = true;
    const std::uint32_t generation = slot.generation;
    slot.socket->async_wait(tcp::socket::wait_read,
                            [this, index, generation](const asio::error_code& code) {
                                Slot& ready = slots_[index];
                                if (ready.generation != generation) return;
                                ready.readWaiting = false;
                                if (code) return;
                                readAvailable(index);
                            });
}

void Loop::readAvailable(std::uint32_t index) {
    Slot& slot = slots_[index];
    const std::uint32_t generation = slot.generation;
    // Readiness is reported on edges: the socket is read until it has nothing more, a few
    // buffers at a time, so one busy connection cannot starve the others.
    for (int round = 0; round < 4; ++round) {
        asio::error_code code;
        const std::size_t got = slot.socket->read_some(asio::buffer(readBuffer_), code);
        const auto t = now();
        if (code == asio::error::would_block) {
            armRead(index);
            return;
        }
        if (code) {
            asio::error_code ignored;
            const auto local = slot.socket->local_endpoint(ignored);
            slot.pad.readFailed(
                t, socketError(code, "read tcp " + endpointText(local) + "->" + brokerText()),
                stats_);
        } else {
            slot.pad.received(t, std::span(readBuffer_).first(got), stats_);
        }
        afterEvent(index);
        if (code || slot.generation != generation || !slot.socket || !slot.pad.reading()) return;
    }
    asio::post(context_, [this, index, generation] {
        if (slots_[index].generation == generation && slots_[index].socket) readAvailable(index);
    });
}

void Loop::write(std::uint32_t index, mqtt::packets::Bytes bytes) {
    Slot& slot = slots_[index];
    if (!slot.socket) return;
    slot.writing = std::move(bytes);
    const std::uint32_t generation = slot.generation;
    asio::async_write(*slot.socket, asio::buffer(slot.writing),
                      [this, index, generation](const asio::error_code& code, std::size_t written) {
                          Slot& done = slots_[index];
                          if (done.generation != generation) return;
                          done.writing = {};
                          const auto t = now();
                          std::optional<mqtt::Error> error;
                          if (code) {
                              asio::error_code ignored;
                              const auto local = done.socket->local_endpoint(ignored);
                              error = socketError(
                                  code, "write tcp " + endpointText(local) + "->" + brokerText());
                          }
                          done.pad.writeDone(t, error, written, stats_);
                          afterEvent(index);
                      });
}

// ---- timers ----------------------------------------------------------------------------------

void Loop::reschedule(std::uint32_t index) {
    Slot& slot = slots_[index];
    const auto due = slot.pad.nextTimer();
    if (due == slot.scheduled) return;
    slot.scheduled = due;
    if (!due) return;
    timers_.push({*due, index});
    armTimer();
}

void Loop::armTimer() {
    // Entries whose pad has moved its timer since are dropped as they come up.
    while (!timers_.empty() && timers_.top().due != slots_[timers_.top().slot].scheduled) {
        timers_.pop();
    }
    if (timers_.empty()) return;
    const mqtt::Time due = timers_.top().due;
    if (timerArmedFor_ && *timerArmedFor_ <= due) return;
    timerArmedFor_ = due;
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(due)));
    timer_.async_wait([this](const asio::error_code& code) {
        if (code) return;  // moved earlier: a newer wait is armed
        timerArmedFor_.reset();
        onTimer();
    });
}

void Loop::onTimer() {
    const auto t = now();
    while (!timers_.empty() && timers_.top().due <= t) {
        const TimerEntry entry = timers_.top();
        timers_.pop();
        Slot& slot = slots_[entry.slot];
        if (slot.scheduled != entry.due) continue;
        slot.scheduled.reset();
        slot.pad.timer(t, stats_);
        afterEvent(entry.slot);
    }
    armTimer();
}

// ---- stopping ---------------------------------------------------------------------------------

void Loop::stop(std::chrono::milliseconds drain, std::function<void()> done) {
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        slots_[i].pad.stopReporting();
        reschedule(i);
    }
    waitForDrain(now() + drain, std::move(done));
}

void Loop::waitForDrain(mqtt::Time deadline, std::function<void()> done) {
    if (unacknowledged() != 0 && now() < deadline) {
        stopTimer_.expires_after(std::chrono::milliseconds(20));
        stopTimer_.async_wait(
            [this, deadline, done = std::move(done)](const asio::error_code&) mutable {
                waitForDrain(deadline, std::move(done));
            });
        return;
    }
    unacknowledgedAtStop_ = unacknowledged();
    const auto t = now();
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        slots_[i].pad.disconnect(t, stats_);
        afterEvent(i);
    }
    // The DISCONNECTs have a quarter of a second to go out; a little more for the closing.
    waitForClosed(t + std::chrono::seconds(1), std::move(done));
}

void Loop::waitForClosed(mqtt::Time deadline, std::function<void()> done) {
    const bool allClosed = std::all_of(slots_.begin(), slots_.end(), [](const Slot& slot) {
        return slot.pad.state() == mqtt::State::Disconnected;
    });
    if (!allClosed && now() < deadline) {
        stopTimer_.expires_after(std::chrono::milliseconds(20));
        stopTimer_.async_wait(
            [this, deadline, done = std::move(done)](const asio::error_code&) mutable {
                waitForClosed(deadline, std::move(done));
            });
        return;
    }
    for (auto& slot : slots_) drop(slot);
    timer_.cancel();
    rampTimer_.cancel();
    done();
}

}  // namespace fleet
