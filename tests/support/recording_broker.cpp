/*
 * Stores each connection's peer address before answering it; the lock covers only that push, so
 * firstPeer() never waits out the exchange with the client.
 */
#include "support/recording_broker.h"

namespace testsupport {

RecordingBroker::RecordingBroker(std::chrono::milliseconds bound)
    : bound_(bound), broker_([this](FakeConnection& c) {
          {
              std::lock_guard lock(mutex_);
              peers_.push_back(c.peerAddress());
          }
          if (c.acceptAndAcknowledgeFirstPublish(bound_)) c.waitForClose(bound_);
      }) {}

std::string RecordingBroker::firstPeer() const {
    std::lock_guard lock(mutex_);
    return peers_.empty() ? "" : peers_.front();
}

}  // namespace testsupport
