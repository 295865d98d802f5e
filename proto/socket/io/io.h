#pragma once

#include <cstddef>

#include <asio/io_context.hpp>

namespace relvane::proto::socket::io {

// The one io_context of the process, run by a pool of I/O threads (one per
// core, at least two) that is started on the first call. Every device socket,
// strand and timer lives on it. Nothing that can block (a wait for a device,
// a full queue, a hand-off to a subscriber) may run on these threads.
asio::io_context& GetIoContext();

// The number of threads that run GetIoContext().
std::size_t IoThreadCount();

// True on one of the I/O threads; the blocking façades use it to refuse a
// call that would stall the pool.
bool InIoThread();

}  // namespace relvane::proto::socket::io
