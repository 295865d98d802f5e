#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "gateway/service/message_text.h"
#include "gateway/service/status_cap.h"
#include "service/card/card.pb.h"
#include "service/connect/connect.grpc.pb.h"

namespace relvane::gateway::service {
namespace {

TEST(StatusCap, MessagesKeepToTheirEncodedBound) {
  EXPECT_EQ(EncodedStatusSize("plain text"), 10u);
  EXPECT_EQ(EncodedStatusSize("100%"), 6u);
  EXPECT_EQ(EncodedStatusSize("\n\x01\xC3\xA9"), 12u);

  struct Case {
    std::string name, in;
  };
  for (const auto& c : std::vector<Case>{
           {"printable", std::string(1 << 20, 'a')},
           {"percent signs", std::string(1 << 20, '%')},
           {"two-byte characters", [] {
              std::string s;
              for (int i = 0; i < 100000; ++i) s += "\xC3\xA9";
              return s;
            }()},
           {"control bytes", std::string(5000, '\x01')},
       }) {
    SCOPED_TRACE(c.name);
    const std::string out = CapStatusMessage(c.in);
    EXPECT_LE(EncodedStatusSize(out), kMaxStatusMessage);
    EXPECT_TRUE(out.ends_with("... (" + std::to_string(c.in.size()) + " bytes)")) << out.substr(out.size() - 40);
    // Cut at a character boundary: the kept part is a prefix of whole characters.
    const std::string kept = out.substr(0, out.rfind("... ("));
    EXPECT_EQ(c.in.substr(0, kept.size()), kept);
    if (c.name == "two-byte characters") {
      EXPECT_EQ(kept.size() % 2, 0u);
    }
  }
  // A message that fits goes out as it is.
  const std::string fits(kMaxStatusMessage, 'f');
  EXPECT_EQ(CapStatusMessage(fits), fits);
}

// A service whose one method answers with a message of any size.
class Longwinded final : public qnex::connect::Connect::Service {
 public:
  explicit Longwinded(std::string message) : message_(std::move(message)) {}
  grpc::Status GetDeviceList(grpc::ServerContext*, const qnex::connect::GetDeviceListRequest*,
                             qnex::connect::GetDeviceListResponse*) override {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message_, "details");
  }

 private:
  std::string message_;
};

// The interceptor on a server: whatever a method answered, the status that
// leaves keeps its code and details and a message within the bound.
TEST(StatusCap, TheServerInterceptorCapsEveryStatusSent) {
  for (const std::string& message : {std::string("short"), std::string(4 << 20, 'x')}) {
    Longwinded service(message);
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(StatusCapInterceptor());
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto stub = qnex::connect::Connect::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
    grpc::ClientContext ctx;
    qnex::connect::GetDeviceListResponse resp;
    const auto st = stub->GetDeviceList(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), CapStatusMessage(message));
    EXPECT_EQ(st.error_details(), "details");
    server->Shutdown();
  }
}

// A request message in a refusal or a log line: the known fields, texts and
// bytes cut, what the gateway does not know left out.
TEST(MessageText, KnownFieldsWithTextsCutAndNoUnknownFields) {
  qnex::card::SmartCardHeader h;
  h.set_type(qnex::card::CARD_TYPE_ACCESS);
  h.set_templatesize(384);
  EXPECT_EQ(MessageText(h), h.ShortDebugString());
  // An unknown field of 4 MiB (field 99, length-delimited).
  std::string wire = h.SerializeAsString();
  wire += std::string("\x9a\x06", 2) + std::string("\x80\x80\x80\x02", 4) + std::string(4 << 20, 'u');
  qnex::card::SmartCardHeader withUnknown;
  ASSERT_TRUE(withUnknown.ParseFromString(wire));
  EXPECT_EQ(MessageText(withUnknown), h.ShortDebugString());

  qnex::card::SmartCardData card;
  card.set_cardid(std::string(1 << 20, 'c'));
  const std::string text = MessageText(card);
  EXPECT_LT(text.size(), 128u) << text;
  EXPECT_NE(text.find("cccc"), std::string::npos) << text;
}

}  // namespace
}  // namespace relvane::gateway::service
