/*
 * Puts random calls on a gateway from several threads and adds up how they end. The methods come
 * from the descriptors of the services the gateway registers, and requests are filled by
 * reflection, so no message type is named here. Each caller thread repeats one round: pick a
 * method, build a request, send it, perhaps cancel it, wait for its end and note the result. gRPC
 * reports an end on a thread of its own through a Done, on which the caller blocks, so a caller
 * has one call in flight at a time. Results gather under one mutex and in atomic counters, which a
 * snapshot joins.
 */
#include "bench/randload/load.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <random>

#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "gateway/service/service.h"

namespace relvane::bench::randload {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using Clock = std::chrono::steady_clock;

// The form "/pkg.Service/Method" is what the generic stub takes as a method name, and also what
// the skip list is compared with.
std::string Path(const MethodDescriptor& m) { return "/" + m.service()->full_name() + "/" + m.name(); }

std::string Lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Printable text to take long values from without making each one anew.
const std::string& Pattern() {
  // Built once, by the first caller that needs it, while others wait for the static's
  // initialisation. The fixed seed gives the same 32 MiB in every run; the characters run from '!'
  // to '~', so any cut of it is valid UTF-8.
  static const std::string text = [] {
    std::mt19937_64 rng(7);
    std::string t(32u << 20, ' ');
    for (auto& c : t) c = static_cast<char>('!' + rng() % 94);
    return t;
  }();
  return text;
}

// Random requests for one caller.
class Generator {
 public:
  // Keeps a reference to the options, which must outlive it. The random engine has no lock, so
  // each caller needs a generator of its own.
  Generator(std::uint64_t seed, const Options& o) : rng_(seed), options_(o) {}

  std::string Request(const MethodDescriptor& m) {
    const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(m.input_type());
    std::unique_ptr<Message> msg(proto->New());
    // These three must be set before Fill, which spends them. A usual request gets a budget of
    // 65536 bytes, a large one the configured maximum. The budget is a rough account of what was
    // put in, not the exact encoded size. The inner max keeps the upper bound of the draw from
    // falling below its lower one.
    large_ = Chance(options_.largeShare);
    largeSize_ = large_ ? LogUniform(1u << 20, std::max<std::size_t>(options_.maxRequestBytes, 1u << 20)) : 0;
    budget_ = large_ ? static_cast<std::int64_t>(options_.maxRequestBytes) : 64 * 1024;
    Fill(*msg, 0);
    return msg->SerializeAsString();
  }

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Gives 0 to n - 1, and 0 for n = 0, where the remainder would divide by zero.
  std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // Even on a logarithmic scale, so small sizes are not drowned by large ones: between 1 KiB and
  // 64 KiB, 1 to 2 KiB comes up as often as 32 to 64 KiB. lo must be above 0.
  std::size_t LogUniform(std::size_t lo, std::size_t hi) {
    const double a = std::log(static_cast<double>(lo)), b = std::log(static_cast<double>(hi));
    return static_cast<std::size_t>(std::exp(std::uniform_real_distribution<double>(a, b)(rng_)));
  }
  std::chrono::milliseconds Deadline() {
    return std::chrono::milliseconds(LogUniform(static_cast<std::size_t>(options_.minDeadline.count()),
                                                static_cast<std::size_t>(options_.maxDeadline.count())));
  }

 private:
  // Leaves about a third of the fields unset and stops once the budget is spent, so later fields
  // of a big message may stay empty. Of a oneof, the member set last remains, as setting one
  // clears the others.
  void Fill(Message& msg, int depth) {
    const auto* d = msg.GetDescriptor();
    for (int i = 0; i < d->field_count() && budget_ > 0; ++i) {
      const FieldDescriptor* f = d->field(i);
      if (Chance(0.35)) continue;
      if (f->is_repeated()) {
        const std::uint64_t n = Count();
        for (std::uint64_t k = 0; k < n && budget_ > 0; ++k) Add(msg, f, depth);
      } else {
        Set(msg, f, depth);
      }
    }
  }

  // The bands are none (35%), 1 to 3 (35%), 4 to 40 (15%), 41 to 1040 (10%) and 1000 to 20999
  // (5%). The budget may end the list sooner: at 4 per number, 65536 allows at most 16384 of them.
  std::uint64_t Count() {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.35) return 0;
    if (r < 0.70) return 1 + Below(3);
    if (r < 0.85) return 4 + Below(37);
    if (r < 0.95) return 41 + Below(1000);
    return 1000 + Below(20000);
  }

  // Favours values at which arithmetic and range checks tend to break. For uint32 the fifth case
  // is 2147483648, the first value that no longer fits an int32; one draw in eight is any value at
  // all.
  template <typename T>
  T Edge() {
    using L = std::numeric_limits<T>;
    switch (Below(8)) {
      case 0: return T{0};
      case 1: return T{1};
      case 2: return L::max();
      case 3: return L::min();
      case 4: return static_cast<T>(L::max() / 2 + 1);
      case 5: return static_cast<T>(Below(300));
      case 6: return static_cast<T>(std::is_signed_v<T> ? -1 : 255);
      default: return static_cast<T>(rng_());
    }
  }

  // With devices given, 85% of the draws name one of them, so most requests get past a lookup;
  // about 4.5% are 0 and the rest random. Without devices it is 30% zero and 70% random.
  std::uint32_t DeviceID() {
    if (!options_.devices.empty() && !Chance(0.15)) return options_.devices[Below(options_.devices.size())];
    return Chance(0.3) ? 0 : static_cast<std::uint32_t>(rng_());
  }

  // In a large request each text has an even chance of taking the whole large size, and the first
  // to do so clears it, so at most one does. The other lengths mix very short, 30 to 34, up to 256
  // and, more rarely, up to 1 MiB; Text cuts them to the budget.
  std::size_t Length() {
    if (large_ && largeSize_ > 0 && Chance(0.5)) {
      const std::size_t n = largeSize_;
      largeSize_ = 0;
      return n;
    }
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.40) return Below(9);
    if (r < 0.60) return 30 + Below(5);
    if (r < 0.85) return 1 + Below(256);
    if (r < 0.97) return LogUniform(1024, 64 * 1024);
    return LogUniform(64 * 1024, 1u << 20);
  }

  std::string Text(bool bytes, std::size_t n) {
    if (static_cast<std::int64_t>(n) > budget_) n = static_cast<std::size_t>(std::max<std::int64_t>(budget_, 0));
    // The extra 2 are charged for empty texts as well, so a long list of them also uses up the
    // budget.
    budget_ -= static_cast<std::int64_t>(n) + 2;
    const auto& p = Pattern();
    // A random cut of the shared text. n is held to the text's size, and when they are equal
    // Below(0) gives the start at 0.
    std::string s = p.substr(Below(p.size() - std::min(n, p.size())), std::min(n, p.size()));
    if (s.empty()) return s;
    switch (Below(10)) {
      case 0:
        // One three-byte UTF-8 character replaces three ASCII ones, so the length stays the same
        // and the text valid.
        if (s.size() >= 3) s.replace(0, 3, "\xE2\x82\xAC");
        break;
      case 1: s[Below(s.size())] = '\0'; break;
      case 2: std::fill(s.begin(), s.end(), ' '); break;
      case 3:
        // A lone byte from 0x80 up is not valid UTF-8, so string fields keep their plain text in
        // this case.
        if (bytes) s[Below(s.size())] = static_cast<char>(0x80 + Below(128));
        break;
      default: break;
    }
    return s;
  }

  std::string Address() {
    if (Chance(0.6)) return "127.0.0." + std::to_string(1 + Below(254));
    // No address: colons that end every attempt before a resolver is asked.
    std::string s = Text(false, Length());
    // Text may have put in a NUL; it becomes a colon too.
    std::replace(s.begin(), s.end(), '\0', ':');
    return ":::" + s;
  }

  static bool IsDeviceID(const FieldDescriptor* f) { return Lower(f->name()).find("deviceid") != std::string::npos; }

  bool IsAddress(const FieldDescriptor* f) {
    const std::string n = Lower(f->name());
    // "ip" must match the whole name: as a part it would also be found in "description".
    return n.find("addr") != std::string::npos || n.find("url") != std::string::npos ||
           n.find("host") != std::string::npos || n == "ip" || n == "ips" || n.find("ipaddr") != std::string::npos;
  }

  // Each field costs 4 whatever its kind, and texts and nested messages are charged further as
  // they are filled. Floating-point fields get whole numbers, so never NaN or infinity. Nesting
  // ends at depth 4, which also stops message types that contain themselves.
  void Set(Message& msg, const FieldDescriptor* f, int depth) {
    const auto* r = msg.GetReflection();
    budget_ -= 4;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&msg, f, Edge<std::int32_t>()); break;
      case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&msg, f, Edge<std::int64_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(&msg, f, IsDeviceID(f) ? DeviceID() : Edge<std::uint32_t>());
        break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&msg, f, Edge<std::uint64_t>()); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&msg, f, static_cast<double>(Edge<std::int32_t>())); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&msg, f, static_cast<float>(Edge<std::int16_t>())); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&msg, f, Chance(0.5)); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&msg, f, Value(f)); break;
      case FieldDescriptor::CPPTYPE_STRING: r->SetString(&msg, f, String(f)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 4) Fill(*r->MutableMessage(&msg, f), depth + 1);
        break;
    }
  }

  // The counterpart of Set for one element of a repeated field, as reflection has separate calls
  // for the two. A change to how a kind is filled belongs in both.
  void Add(Message& msg, const FieldDescriptor* f, int depth) {
    const auto* r = msg.GetReflection();
    budget_ -= 4;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&msg, f, Edge<std::int32_t>()); break;
      case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&msg, f, Edge<std::int64_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(&msg, f, IsDeviceID(f) ? DeviceID() : Edge<std::uint32_t>());
        break;
      case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(&msg, f, Edge<std::uint64_t>()); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&msg, f, static_cast<double>(Edge<std::int32_t>())); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(&msg, f, static_cast<float>(Edge<std::int16_t>())); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&msg, f, Chance(0.5)); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&msg, f, Value(f)); break;
      case FieldDescriptor::CPPTYPE_STRING: r->AddString(&msg, f, String(f)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 4) Fill(*r->AddMessage(&msg, f), depth + 1);
        break;
    }
  }

  // One time in five the number is any int32, mostly one the enum does not declare, to see how the
  // gateway takes unknown values.
  int Value(const FieldDescriptor* f) {
    const auto* e = f->enum_type();
    if (Chance(0.8) && e->value_count() > 0)
      return e->value(static_cast<int>(Below(static_cast<std::uint64_t>(e->value_count()))))->number();
    return Edge<std::int32_t>();
  }

  // Texts stay UTF-8 (the client library would not send anything else);
  // bytes get any byte.
  std::string String(const FieldDescriptor* f) {
    if (f->type() == FieldDescriptor::TYPE_STRING && IsAddress(f)) return Address();
    return Text(f->type() == FieldDescriptor::TYPE_BYTES, Length());
  }

  std::mt19937_64 rng_;
  const Options& options_;
  bool large_ = false;
  std::size_t largeSize_ = 0;
  // Signed, since a charge is made in full even when less is left; zero or below means spent.
  std::int64_t budget_ = 0;
};

// One call's end, told by gRPC on one of its threads.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;

  void Set(grpc::Status s) {
    std::lock_guard lock(mu);
    status = std::move(s);
    done = true;
    // Notified with the lock still held: the Done lives on the waiting caller's stack, and the
    // caller could otherwise wake, return and destroy it before notify_all is done.
    cv.notify_all();
  }
  // Waits at most `d`; true once the call has ended.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The condition is checked before waiting, so an end that came earlier is not missed.
    return cv.wait_for(lock, d, [&] { return done; });
  }
  grpc::Status Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return status;
  }
};

// A server stream: the request, then reads until the caller cancels or the
// gateway ends the stream.
class StreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamCall(grpc::ByteBuffer request, Done* done) : request_(std::move(request)), done_(done) {}
  // Sends the one request and closes the sending side with it. The write and the read are queued
  // before StartCall, which sets them going. Both buffers are members because gRPC uses them after
  // this returns.
  void Begin() {
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&reply_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    // Replies are dropped, each read reusing the buffer. After a failed read none is started, as
    // OnDone comes only when no operation is outstanding.
    if (ok) StartRead(&reply_);
  }
  // Nothing of this object may be touched after Set: the waiting caller is then free to destroy
  // it.
  void OnDone(const grpc::Status& s) override { done_->Set(s); }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  Done* done_;
};

grpc::ByteBuffer Buffer(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

std::vector<const MethodDescriptor*> GatewayMethods() {
  std::vector<const MethodDescriptor*> out;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& row : gateway::service::Registrations()) {
    const auto* service = pool->FindServiceByName(std::string(row.name));
    if (!service) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      // Run sends a single request per call, so methods that take a stream of them are left out;
      // unary and server-streaming ones stay.
      if (!m->client_streaming()) out.push_back(m);
    }
  }
  return out;
}

// Gives null when either the service or the method is unknown.
const MethodDescriptor* FindMethod(const std::string& service, const std::string& method) {
  const auto* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
  return s ? s->FindMethodByName(method) : nullptr;
}

grpc::Status CallMethod(grpc::Channel& channel, const MethodDescriptor& method,
                        const std::function<void(Message&)>& fill, std::chrono::milliseconds deadline) {
  const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(method.input_type());
  std::unique_ptr<Message> msg(proto->New());
  if (fill) fill(*msg);
  // The stub wants shared ownership but the channel is the caller's, so the deleter does nothing.
  // That holds because this function blocks until the call has ended; the same wait keeps the
  // context, buffers and Done alive for the callback.
  grpc::GenericStub stub(std::shared_ptr<grpc::ChannelInterface>(&channel, [](grpc::ChannelInterface*) {}));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::ByteBuffer req = Buffer(msg->SerializeAsString());
  grpc::ByteBuffer resp;
  Done done;
  stub.UnaryCall(&ctx, Path(method), grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { done.Set(std::move(s)); });
  return done.Wait();
}

Load::Load(Options options) : options_(std::move(options)) {
  for (const auto* m : GatewayMethods())
    if (std::find(options_.skip.begin(), options_.skip.end(), Path(*m)) == options_.skip.end()) methods_.push_back(m);
  totals_.methods = methods_.size();
}

Load::~Load() { Stop(); }

void Load::Start() {
  // Cleared before the threads start, or they would leave at once when the load is started again
  // after a Stop.
  stop_ = false;
  for (int i = 0; i < options_.callers; ++i) threads_.emplace_back([this, i] { Run(i); });
}

// Callers look at the flag only between calls, so the joins last until the running calls end. A
// second Stop finds no threads, which lets the destructor call it again.
void Load::Stop() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// Called by all callers at once, hence the lock. An overrun is negative for a call that ended
// before its deadline.
void Load::Note(const std::string& method, const grpc::Status& status, std::int64_t overrunMs) {
  std::lock_guard lock(mu_);
  const auto code = static_cast<std::size_t>(status.error_code());
  if (code < totals_.byCode.size()) ++totals_.byCode[code];
  if (status.error_message().size() > totals_.longestMessage) {
    totals_.longestMessage = status.error_message().size();
    totals_.longestMessageMethod = method;
  }
  if (overrunMs > totals_.worstOverrunMs) {
    totals_.worstOverrunMs = overrunMs;
    totals_.worstOverrunMethod = method;
  }
  ++perMethod_[method];
}

Totals Load::Snapshot() const {
  std::lock_guard lock(mu_);
  Totals t = totals_;
  // The counters are not under the lock, and Run raises calls_ before Note, so during the load the
  // calls may run ahead of the sum of the codes. After Stop they agree.
  t.calls = calls_.load();
  t.streams = streams_.load();
  t.requestBytes = requestBytes_.load();
  t.methodsCalled = perMethod_.size();
  return t;
}

void Load::Run(int index) {
  // Without this the picks below would index an empty list or take a remainder by zero.
  if (methods_.empty() || options_.channels.empty()) return;
  // Each caller gets a seed of its own, 1000003, 1000004 and so on for seed 1. The draws do not
  // depend on timing, so the same options repeat a caller's sequence; only how far it gets varies.
  Generator gen(options_.seed * 1000003u + static_cast<std::uint64_t>(index), options_);
  // Callers are dealt out in turn: with 4 channels, caller 5 uses channel 1.
  auto channel = options_.channels[static_cast<std::size_t>(index) % options_.channels.size()];
  grpc::GenericStub stub(channel);
  while (!stop_) {
    const MethodDescriptor& m = *methods_[gen.Below(methods_.size())];
    const std::string path = Path(m);
    std::string bytes = gen.Request(m);
    requestBytes_ += bytes.size();
    const auto deadlineIn = gen.Deadline();
    // Set after the request is built, so building it does not eat into the deadline. gRPC gets the
    // same span on the system clock, while the overrun is measured on the steady one, which clock
    // changes do not move.
    const auto deadline = Clock::now() + deadlineIn;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadlineIn);
    Done done;
    grpc::ByteBuffer req = Buffer(std::move(bytes));
    grpc::ByteBuffer resp;
    std::unique_ptr<StreamCall> stream;
    if (m.server_streaming()) {
      ++streams_;
      stream = std::make_unique<StreamCall>(std::move(req), &done);
      stub.PrepareBidiStreamingCall(&ctx, path, grpc::StubOptions(), stream.get());
      stream->Begin();
    } else {
      stub.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &resp, [&done](grpc::Status s) { done.Set(std::move(s)); });
    }
    // Streams are always given up by the client at some point before
    // their deadline; other calls only now and then.
    if (m.server_streaming() || gen.Chance(options_.cancelShare)) {
      // The moment is anywhere from 0 to the full deadline. A call that ends before it is not
      // cancelled.
      const auto after = std::chrono::milliseconds(gen.Below(static_cast<std::uint64_t>(deadlineIn.count()) + 1));
      if (!done.WaitFor(after)) ctx.TryCancel();
    }
    // Also needed after a cancel, which only asks for the end: the context, buffers and stream of
    // this round are destroyed at its close, and gRPC must be finished with them.
    const grpc::Status st = done.Wait();
    ++calls_;
    const auto overrun = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - deadline).count();
    Note(path, st, overrun);
  }
}

}  // namespace relvane::bench::randload
