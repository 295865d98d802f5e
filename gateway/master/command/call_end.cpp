#include "gateway/master/command/call_end.h"

namespace relvane::gateway::master::command {

namespace {

namespace ix = grpc::experimental;

// One watched call's interceptor: passes everything on, and tells the
// call's status as it comes.
class EndInterceptor final : public ix::Interceptor {
 public:
  EndInterceptor(std::shared_ptr<CallEnds> ends, const grpc::ClientContext* ctx) : ends_(std::move(ends)), ctx_(ctx) {}

  void Intercept(ix::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(ix::InterceptionHookPoints::POST_RECV_STATUS)) {
      if (const grpc::Status* st = methods->GetRecvStatus()) ends_->Tell(ctx_, *st);
    }
    methods->Proceed();
  }

 private:
  const std::shared_ptr<CallEnds> ends_;
  const grpc::ClientContext* const ctx_;
};

class EndInterceptors final : public ix::ClientInterceptorFactoryInterface {
 public:
  explicit EndInterceptors(std::shared_ptr<CallEnds> ends) : ends_(std::move(ends)) {}

  ix::Interceptor* CreateClientInterceptor(ix::ClientRpcInfo* info) override {
    const grpc::ClientContext* ctx = info->client_context();
    if (ctx == nullptr || !ends_->Watched(ctx)) return nullptr;
    return new EndInterceptor(ends_, ctx);
  }

 private:
  const std::shared_ptr<CallEnds> ends_;
};

}  // namespace

std::unique_ptr<ix::ClientInterceptorFactoryInterface> CallEnds::Interceptors() {
  return std::make_unique<EndInterceptors>(shared_from_this());
}

void CallEnds::Watch(const grpc::ClientContext* ctx, Told told) {
  std::lock_guard lock(mu_);
  watched_[ctx] = std::move(told);
}

void CallEnds::Forget(const grpc::ClientContext* ctx) {
  std::lock_guard lock(mu_);
  watched_.erase(ctx);
}

bool CallEnds::Watched(const grpc::ClientContext* ctx) {
  std::lock_guard lock(mu_);
  return watched_.contains(ctx);
}

void CallEnds::Tell(const grpc::ClientContext* ctx, const grpc::Status& status) {
  // Under the lock, so that Forget, once it has returned, is never followed
  // by a late `told`; `told` only notes the end.
  std::lock_guard lock(mu_);
  if (auto it = watched_.find(ctx); it != watched_.end() && it->second) it->second(status);
}

}  // namespace relvane::gateway::master::command
