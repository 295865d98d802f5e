#pragma once

// Replies to the master: the reply head, unpacking of a wrapped request, and
// packing of responses and errors into the `Any` of a reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/support/status.h>

#include "service/err/err.pb.h"
#include "service/master/master.pb.h"

namespace relvane::gateway::master {

// Everything the gateway packs carries this type-URL prefix before the
// message's full name.
inline constexpr std::string_view kTypeURLPrefix = "velorin.sdk/";

// Status codes of failed replies: a request that cannot be unpacked or a
// response that cannot be packed, and an operation that failed.
inline constexpr std::int32_t kCodeInvalidArgument = 3;
inline constexpr std::int32_t kCodeInternal = 13;

// The session identifier the master gave at the last successful subscription
// (0 before the first); every reply carries the value current when it is made.
std::uint32_t CurrentSessionID();
void SetCurrentSessionID(std::uint32_t id);

// How a status prints as an error: "rpc error: code = NotFound desc = ...".
std::string StatusText(const grpc::Status& status);

// The message in an Any under kTypeURLPrefix. A message that cannot be
// encoded (a text field that is not valid UTF-8, or none at all) gives the
// "Invalid Response" error reply instead.
google::protobuf::Any GetResponse(const google::protobuf::Message* msg);
// A qnex.master.ErrorResponse with `code` and the message "<text>: <error>".
google::protobuf::Any GetErrorResponse(std::int32_t code, std::string_view text, std::string_view error);
google::protobuf::Any GetErrorResponseMulti(std::int32_t code, std::string_view text, std::string_view error,
                                            const google::protobuf::RepeatedPtrField<qnex::err::ErrorResponse>& deviceErrors);

// A new reply to the command: the current session id and the command's
// request id, no response yet.
qnex::master::CommandResponse ReplyHead(const qnex::master::CommandRequest& cmd);

// The reply head, after unpacking the command's wrapped request into `req`.
// When unpacking fails the reply's response is already the error reply
// (code 3); the caller tells failure by has_response().
qnex::master::CommandResponse GetCommandResponse(const qnex::master::CommandRequest& cmd,
                                                 google::protobuf::Message* req);

// The last part of a type URL: what follows its last "/" (all of it without one).
std::string_view TypeName(std::string_view typeURL);

// The command on one line with its field names, the wrapped request decoded
// when its type is known: what the not-supported reply shows of it. The text
// has a fixed bound whatever the command's size: at most kDescribedIDs device
// ids (then how many more), a request decoded only up to kDecodedRequest
// bytes (a larger one shows its type URL and first kDescribedBytes bytes),
// and the whole cut at kDescribedText characters.
inline constexpr std::size_t kDescribedIDs = 16;
inline constexpr std::size_t kDecodedRequest = 256;
inline constexpr std::size_t kDescribedURL = 256;
inline constexpr std::size_t kDescribedBytes = 64;
inline constexpr std::size_t kDescribedText = 4096;
std::string DescribeCommand(const qnex::master::CommandRequest& cmd);

}  // namespace relvane::gateway::master
