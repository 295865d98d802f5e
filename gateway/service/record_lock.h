#pragma once

#include "proto/command/lock/record_lock.h"
#include "proto/command/multi/multi.h"

// The record locks as the services use them (see the lock table's header for
// the rules). A single-device write takes its device's lock before it runs:
//
//   auto held = locks.Lock(id, RecordKind::kFinger);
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

}  // namespace relvane::gateway::service
