#include "gateway/service/status_cap.h"

#include <bit>

#include <fmt/format.h>

#include "util/conv/quote.h"

namespace relvane::gateway::service {

namespace {

// gRPC sends bytes 0x20..0x7E as they are, except '%'; every other byte as %XX.
std::size_t EncodedByteSize(unsigned char c) { return c < 0x20 || c > 0x7E || c == '%' ? 3 : 1; }

class StatusCap final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status status = methods->GetSendStatus();
      if (EncodedStatusSize(status.error_message()) > kMaxStatusMessage)
        methods->ModifySendStatus(
            grpc::Status(status.error_code(), CapStatusMessage(status.error_message()), status.error_details()));
    }
    methods->Proceed();
  }
};

class StatusCapFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // The streams cap their own statuses (a hook at every message would cost
  // each write of a stream more than the write itself): none here.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    if (info->type() == grpc::experimental::ServerRpcInfo::Type::SERVER_STREAMING) return nullptr;
    return new StatusCap;
  }
};

}  // namespace

std::size_t EncodedStatusSize(std::string_view message) {
  std::size_t n = 0;
  for (char c : message) n += EncodedByteSize(std::bit_cast<unsigned char>(c));
  return n;
}

std::string CapStatusMessage(std::string_view message) {
  if (EncodedStatusSize(message) <= kMaxStatusMessage) return std::string(message);
  const std::string tail = fmt::format("... ({} bytes)", message.size());
  const std::size_t room = kMaxStatusMessage - tail.size();
  std::size_t used = 0;
  std::size_t len = 0;
  while (len < message.size()) {
    const std::size_t add = EncodedByteSize(std::bit_cast<unsigned char>(message[len]));
    if (used + add > room) break;
    used += add;
    ++len;
  }
  // The encoded form of the first `len` bytes and the tail fit: the common
  // quoting cuts there.
  return util::conv::QuoteUpTo(message, len);
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StatusCapInterceptor() {
  return std::make_unique<StatusCapFactory>();
}

}  // namespace relvane::gateway::service
