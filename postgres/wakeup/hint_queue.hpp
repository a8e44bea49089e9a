#pragma once
// The wake-up queues the listener fills are the store contract's own
// (persistence/wakeup_hints.hpp): each subscribed worker has one, and the
// listener offers every decoded hint to all of them through the backend's
// hub without ever waiting.
#include "persistence/wakeup_hints.hpp"

namespace tamzel::postgres::wakeup {

using persistence::HintReceiver;
using persistence::hint_queue;
using persistence::HintSender;
using persistence::kWakeupQueueCapacity;
using persistence::Offer;
using persistence::WakeupHub;

}  // namespace tamzel::postgres::wakeup
