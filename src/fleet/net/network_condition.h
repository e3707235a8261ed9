// The drills' condition of one pad's network: cut (nothing gets through and the system says
// so) or stalled (everything is lost, silently, the connections left open), each until its
// instant.
#pragma once

#include "mqtt/types.h"

namespace fleet {

struct NetworkCondition {
    mqtt::Time cutUntil{};
    mqtt::Time stallUntil{};

    bool cut(mqtt::Time now) const { return now < cutUntil; }
    bool stalled(mqtt::Time now) const { return now < stallUntil; }
};

}  // namespace fleet
