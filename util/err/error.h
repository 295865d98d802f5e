#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace relvane::util::err {

// What kind of failure an error is, for the few that a caller answers with
// a status of their own (the RPC layer maps them to its codes). Almost every
// error is a plain failure.
enum class Code : std::uint8_t {
  kFailure,
  // The caller went away.
  kCancelled,
  // The caller's deadline passed.
  kDeadlineExceeded,
  // A bound of the gateway's own on waiting work was reached.
  kResourceExhausted,
  // What the call needs is busy or gone for now; a later call may succeed.
  kUnavailable,
  // The device answered, but not with what was asked: an error result code,
  // or a reply its reader marks as holding nothing it can read. An answer of
  // the device's, unlike a reply that never came (a time-out, a link that
  // ended, the call's end), which has no code of its own.
  kDeviceError,
};

// An error value: a message and an optional cause. Its text is the message,
// then ": " and the cause's text, down the whole chain. A wrapped error keeps
// its cause's code.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Code code = Code::kFailure) : message_(std::move(message)), code_(code) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), code_(cause.code_), cause_(std::make_shared<const Error>(std::move(cause))) {}
  // A wrapping error of a kind of its own, whatever its cause's.
  Error(std::string message, Code code, Error cause)
      : message_(std::move(message)), code_(code), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The full text, causes included.
  std::string Text() const {
    if (!cause_) return message_;
    return message_ + ": " + cause_->Text();
  }
  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  Code GetCode() const { return code_; }
  // The innermost error of the chain.
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

  bool operator==(const Error& other) const { return Text() == other.Text(); }

 private:
  std::string message_;
  Code code_ = Code::kFailure;
  std::shared_ptr<const Error> cause_;
};

inline Error Wrap(std::string message, Error cause) { return Error(std::move(message), std::move(cause)); }

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(std::string message, Error cause) {
  return std::unexpected<Error>(Wrap(std::move(message), std::move(cause)));
}
inline Status Ok() { return {}; }

}  // namespace relvane::util::err

template <>
struct fmt::formatter<relvane::util::err::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const relvane::util::err::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
