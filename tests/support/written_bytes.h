// The bytes of a session's Write action, kept: the action's own are the session's only until
// the next call into it.
#pragma once

#include "mqtt/session.h"

namespace testsupport {

inline mqtt::packets::Bytes writtenBytes(const mqtt::action::Write& write) {
    return {write.bytes.begin(), write.bytes.end()};
}

}  // namespace testsupport
