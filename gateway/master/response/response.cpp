/*
 * Builds the replies that go back to the master and the texts that describe failures.
 * GetCommandResponse makes a head with ReplyHead and unpacks the wrapped request into the caller's
 * message, or fills in an error response. GetResponse wraps a result, and GetErrorResponse or its
 * multi-device form wraps a failure; all of them end in pack, which puts the message into an Any.
 * DescribeCommand stands apart and only prints a command. The one piece of shared state is the
 * session identifier, read anew for each reply head.
 */
#include "gateway/master/response/response.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>

#include "util/conv/text.h"
#include "util/log/log.h"

namespace relvane::gateway::master {

namespace {

namespace pb = google::protobuf;
namespace log = util::log;

// Atomic, so that a reply head can be made on one thread while another stores a new identifier.
std::atomic<std::uint32_t> currentSessionID{0};

// The names differ from the enum's spelling, as in "Canceled" with one l. A value outside the list
// gives null, which StatusText prints as a number: 42 becomes "Code(42)".
const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return nullptr;
  }
}

// A text in double quotes with escapes, as the unpacking errors quote names.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned: where char is signed, 0xC3 would be negative and its escape would
  // not come out as \xc3.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up are escaped one by one, so the result is plain ASCII whatever the
        // input holds; the two bytes C3 A9 become \xc3\xa9.
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool isIdent(std::string_view part) {
  if (part.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(part[0])) return false;
  for (char c : part) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A full message name: identifiers joined by single points.
bool validFullName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    if (!isIdent(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing point start equals the length, which substr allows; the part is then empty
    // and isIdent refuses it. "a..b" and ".a" fail the same way.
    start = dot + 1;
  }
}

// The first text field of the message, at any depth, that is not valid
// UTF-8; proto3 text must be, and the master's decoder refuses it otherwise.
bool hasInvalidUTF8(const pb::Message& msg) {
  const auto* refl = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields gives only the fields that are set, so absent submessages are not entered and the
  // recursion ends.
  refl->ListFields(msg, &fields);
  for (const auto* f : fields) {
    // The test is on type(), not cpp_type(): bytes fields share the C++ string type with text but
    // may hold any bytes.
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          if (!util::conv::IsValidUTF8(refl->GetRepeatedString(msg, f, i))) return true;
        }
      } else if (!util::conv::IsValidUTF8(refl->GetString(msg, f))) {
        return true;
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields appear here as repeated entry messages, so their text keys and values are
      // checked too. The value of an Any is a bytes field, so a message packed inside it is not
      // looked into.
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          if (hasInvalidUTF8(refl->GetRepeatedMessage(msg, f, i))) return true;
        }
      } else if (hasInvalidUTF8(refl->GetMessage(msg, f))) {
        return true;
      }
    }
  }
  return false;
}

// The message's text on one line. A wrapped message (an Any) inside it shows
// as its type URL and bytes: expanding it would parse and print every level
// inside the one before, and a command can nest them as deep as its size
// allows (memory growing with the square of the depth, then the stack).
std::string oneLine(const pb::Message& msg) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(false);
  std::string text;
  printer.PrintToString(msg, &text);
  // Single-line mode leaves a space after the last field; an empty message prints nothing, hence
  // the check before back().
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

pb::Any pack(const pb::Message& msg) {
  pb::Any any;
  // TypeName undoes this step: the prefix ends in a slash and a full name has none.
  any.set_type_url(std::string(kTypeURLPrefix) + msg.GetDescriptor()->full_name());
  msg.SerializeToString(any.mutable_value());
  return any;
}

}  // namespace

std::uint32_t CurrentSessionID() { return currentSessionID.load(); }
void SetCurrentSessionID(std::uint32_t id) { currentSessionID.store(id); }

std::string StatusText(const grpc::Status& status) {
  const char* name = codeName(status.error_code());
  std::string code = name != nullptr ? name : fmt::format("Code({})", static_cast<int>(status.error_code()));
  return fmt::format("rpc error: code = {} desc = {}", code, status.error_message());
}

pb::Any GetResponse(const pb::Message* msg) {
  std::string cause;
  if (msg == nullptr) {
    cause = "message is nil";
  } else if (hasInvalidUTF8(*msg)) {
    cause = "string field contains invalid UTF-8";
  } else {
    return pack(*msg);
  }
  // Both failures meet here. A null message gives the final text "Invalid Response: Cannot marshal
  // the response: message is nil", so the caller still gets an Any to send.
  auto wrapped = "Cannot marshal the response: " + cause;
  log::Error(wrapped);
  return GetErrorResponse(kCodeInvalidArgument, "Invalid Response", wrapped);
}

pb::Any GetErrorResponse(std::int32_t code, std::string_view text, std::string_view error) {
  qnex::master::ErrorResponse e;
  e.set_code(code);
  e.set_msg(fmt::format("{}: {}", text, error));
  return pack(e);
}

pb::Any GetErrorResponseMulti(std::int32_t code, std::string_view text, std::string_view error,
                              const pb::RepeatedPtrField<qnex::err::ErrorResponse>& deviceErrors) {
  qnex::master::ErrorResponse e;
  e.set_code(code);
  e.set_msg(fmt::format("{}: {}", text, error));
  *e.mutable_deviceerrors() = deviceErrors;
  return pack(e);
}

qnex::master::CommandResponse ReplyHead(const qnex::master::CommandRequest& cmd) {
  qnex::master::CommandResponse reply;
  reply.set_sessionid(CurrentSessionID());
  reply.set_requestid(cmd.requestid());
  return reply;
}

// The result is a view into the argument and must not outlive it. "a/b/x.Y" gives "x.Y", and a URL
// ending in a slash gives an empty name, which validFullName refuses.
std::string_view TypeName(std::string_view typeURL) {
  auto slash = typeURL.rfind('/');
  return slash == std::string_view::npos ? typeURL : typeURL.substr(slash + 1);
}

qnex::master::CommandResponse GetCommandResponse(const qnex::master::CommandRequest& cmd, pb::Message* req) {
  auto reply = ReplyHead(cmd);
  std::string cause;
  if (!cmd.has_request()) {
    cause = "message is nil";
  } else {
    const auto& url = cmd.request().type_url();
    auto name = TypeName(url);
    const auto& want = req->GetDescriptor()->full_name();
    // The name is checked before the bytes are parsed, because the wire format does not carry the
    // type: bytes of another message could parse without an error into wrong fields.
    if (!validFullName(name)) {
      cause = fmt::format("message type url {} is invalid", quote(url));
    } else if (name != want) {
      // An empty value parses well and leaves req with its defaults. After a failed parse req may
      // be partly filled, so the caller must look at has_response() before using it.
      cause = fmt::format("mismatched message type: got {} want {}", quote(name), quote(want));
    } else if (!req->ParseFromString(cmd.request().value())) {
      cause = "proto: cannot parse invalid wire-format data";
    } else {
      return reply;
    }
  }
  log::Error(fmt::format("Cannot unmarshal command request: {}", cause));
  *reply.mutable_response() = GetErrorResponse(kCodeInvalidArgument, "Cannot unmarshall request", cause);
  return reply;
}

std::string DescribeCommand(const qnex::master::CommandRequest& cmd) {
  // Null for a number the enum does not know; the number itself is then printed.
  const auto* type = qnex::master::CommandRequest_RequestType_descriptor()->FindValueByNumber(cmd.requesttype());
  std::string ids;
  // With 20 device ids the first 16 are shown, followed by " ...4 more".
  const int shownIDs = std::min(cmd.deviceids_size(), static_cast<int>(kDescribedIDs));
  for (int i = 0; i < shownIDs; ++i) {
    if (i > 0) ids += ' ';
    ids += std::to_string(cmd.deviceids(i));
  }
  if (shownIDs < cmd.deviceids_size()) ids += fmt::format(" ...{} more", cmd.deviceids_size() - shownIDs);
  std::string request = "<nil>";
  if (cmd.has_request()) {
    const auto& any = cmd.request();
    std::string_view url = any.type_url();
    const bool longURL = url.size() > kDescribedURL;
    std::unique_ptr<pb::Message> decoded;
    // Both sizes are tested before the type is looked up, so an oversized request is never
    // decoded.
    if (!longURL && any.value().size() <= kDecodedRequest) {
      // The generated pool knows the message types linked into the program; for another type
      // decoded stays null and the raw form below is used.
      const auto* desc =
          pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(TypeName(any.type_url())));
      if (desc != nullptr) {
        if (const auto* proto = pb::MessageFactory::generated_factory()->GetPrototype(desc)) decoded.reset(proto->New());
      }
    }
    if (decoded && decoded->ParseFromString(any.value())) {
      request = fmt::format("[{}]:{{{}}}", any.type_url(), oneLine(*decoded));
    } else if (!longURL && any.value().size() <= kDecodedRequest) {
      request = fmt::format("{{type_url:{} value:{}}}", quote(any.type_url()), quote(any.value()));
    } else {
      // A large request shows its type and its first bytes: the reply must
      // stay small whatever the master sent.
      std::string_view value = any.value();
      request = fmt::format("{{type_url:{}{} value:{}... ({} bytes)}}", quote(url.substr(0, kDescribedURL)),
                            longURL ? "..." : "", quote(value.substr(0, kDescribedBytes)), value.size());
    }
  }
  auto text = fmt::format("{{RequestType:{} RequestID:{} DeviceIDs:[{}] Request:{}}}",
                          type != nullptr ? type->name() : std::to_string(cmd.requesttype()), cmd.requestid(), ids,
                          request);
  // Limits on the parts are not enough for a decoded request, where a few bytes on the wire can
  // print as a long field name. The cut leaves 4096 bytes, plus the three points.
  if (text.size() > kDescribedText) {
    text.resize(kDescribedText);
    text += "...";
  }
  return text;
}

}  // namespace relvane::gateway::master
