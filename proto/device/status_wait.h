#pragma once

#include <functional>

#include "proto/device/types.h"

namespace relvane::proto::device {

// Status subscribers whose reader does not wait in a thread. Such a reader
// takes what its queue holds and, once it is empty, leaves a callback: the
// next change published to the queue goes to that callback directly, as it
// would go to a reader waiting in Pop, so a queue of capacity 0 behaves the
// same for both kinds of reader.

enum class StatusTake { kValue, kWait };

// Takes the next change at once (kValue), or, when the queue is empty, keeps
// `wake` to be called once, with the next change, on the thread that
// publishes it (kWait). A later call replaces a callback not yet called.
StatusTake TakeOrWait(const StatusChan& ch, StatusChangePtr& out, std::function<void(StatusChangePtr)> wake);

// Drops a callback not yet called; one already on its way may still run.
void ForgetWait(const StatusChan& ch);

// Offers a published change to a subscriber: to its kept callback when it
// has one, else to its queue (TryPush). False when the queue refused it.
bool OfferStatus(const StatusChan& ch, StatusChangePtr change);

}  // namespace relvane::proto::device
