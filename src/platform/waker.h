// Wakes a thread that waits in pollSockets from another thread.
#pragma once

#include "net.h"

namespace platform {

class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // What the waiting thread polls for `readable`.
    Socket pollable() const { return receiver_; }
    // Makes pollable() readable; a wake-up already pending is enough, so nothing is lost
    // when the channel is full.
    void wake();
    // Takes the pending wake-ups, so that the next wait blocks again.
    void drain();

private:
    Socket receiver_ = kInvalidSocket;
    Socket sender_ = kInvalidSocket;
};

}  // namespace platform
