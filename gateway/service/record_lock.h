#pragma once

#include <grpcpp/support/status.h>

#include "gateway/service/multi.h"
#include "proto/command/lock/record_lock.h"
#include "proto/command/multi/multi.h"

// The record locks as the services use them (see the lock table's header for
// the rules). A single-device write takes its device's lock before it runs:
//
//   auto held = locks.Lock(id, RecordKind::kFinger);
//   if (!held) return LockFailed(held.error());
//
// (the wait ends at the call's deadline or cancel, or when the device stays
// busy past the gateway's bound, or is refused when too many calls wait for
// the device; nothing is sent then).
//
// A multi-device write declares the kinds around its fan-out, and each
// device's command then runs under that device's own lock:
//
//   LockEach writes(locks, {RecordKind::kFinger});
namespace relvane::gateway::service {

using proto::command::lock::GetRecordLocks;
using proto::command::lock::Held;
using proto::command::lock::Key;
using proto::command::lock::RecordKind;
using proto::command::lock::RecordLocks;
using proto::command::multi::LockEach;

// The status of a call whose wait for its records' locks ended without them:
// UNAVAILABLE (busy past the bound), RESOURCE_EXHAUSTED (too many waiting),
// DEADLINE_EXCEEDED or CANCELLED, with the wait's text.
inline grpc::Status LockFailed(const util::err::Error& e) { return grpc::Status(StatusCodeOf(e), e.Text()); }

}  // namespace relvane::gateway::service
