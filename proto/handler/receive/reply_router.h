#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "proto/packet/packet.h"
#include "proto/socket/connection/conn.h"
#include "proto/socket/queue/queue.h"
#include "util/err/error.h"

// The receive loop's part that hands a link's replies to the requests that
// wait for them, and holds every reply within the link's limits whether or
// not anyone still waits for it. One per link; touched only on its strand.
namespace relvane::proto::handler::receive {

class ReplyRouter {
 public:
  enum class Outcome {
    // Handed to the request of its sequence number.
    Offered,
    // No request waits for it (none queued, or its waiter stopped).
    NotQueued,
    // The final packet of the reply that just ended, once more: dropped.
    Duplicate,
    // The reply is past its limits: the loop ends its exchange with
    // `error` and drops the link.
    OverLimit,
  };
  struct Routed {
    Outcome outcome = Outcome::Offered;
    // For OverLimit: the waiting exchange, if any, and why.
    socket::queue::ReplyHandoffPtr handoff;
    std::optional<util::err::Error> error;
  };

  // Takes a packet that is not unsolicited.
  Routed Route(const socket::connection::ConnPtr& conn, proto::packet::SimplePacket p);

 private:
  std::optional<std::uint16_t> lastFinal_;
  // The run of packets under one number that the latest packets form.
  std::uint16_t runSeq_ = 0;
  std::size_t runLength_ = 0;
};

}  // namespace relvane::proto::handler::receive
