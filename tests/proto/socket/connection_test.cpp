// The connection table: registration, binding, lookups, removal and the
// connection events it publishes.

#include <gtest/gtest.h>

#include <memory>

#include "proto/socket/connection/connection.h"
#include "proto/socket/io/io.h"
#include "tests/proto/socket/link_peer.h"

namespace relvane::test {
namespace {

using proto::socket::connection::ConnectionEvent;
using proto::socket::connection::ConnectionEventQueue;
using proto::socket::connection::ConnectionEventType;
using proto::socket::connection::DefaultConnectionHandler;
using Type = proto::packet::device_type::Type;

// A link over a socket that is never opened, so the table can be tested without a network. Each
// call gives a distinct link, and the tests compare links by pointer.
ConnPtr Unconnected() { return Conn::NewTCP(asio::ip::tcp::socket(proto::socket::io::GetIoContext())); }

// Three links stand for three states: a is added by Add and bound to 20, b is added by
// AddNotSecured and bound to 10, and c is registered but never bound. The lookups further down
// depend on that mix.
TEST(ConnectionTable, RegistrationAndBinding) {
  DefaultConnectionHandler t;
  auto a = Unconnected();
  auto b = Unconnected();
  auto c = Unconnected();
  ASSERT_TRUE(t.Add(a));
  auto key = t.AddNotSecured(b);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  ASSERT_TRUE(t.AddNotSecured(c));

  // A link is registered once, whichever of the two calls is used: a is refused by Add and b by
  // AddNotSecured.
  auto dup = t.Add(a);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "Duplicate socket");
  EXPECT_FALSE(t.AddNotSecured(b));
  // TLS links have no cipher, plain ones do.
  EXPECT_EQ(*t.GetCryptor(a), nullptr);
  EXPECT_NE(*t.GetCryptor(b), nullptr);

  ASSERT_TRUE(t.SetDeviceInfo(a, {20, Type::ARVEN_B}));
  ASSERT_TRUE(t.SetDeviceInfo(b, {10, static_cast<Type>(30)}));
  // A link keeps its first binding. The refusal names the id already held, 20, not the 21 asked
  // for, and the id list below still shows 20.
  auto again = t.SetDeviceInfo(a, {21, Type::ARVEN_B});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Cannot set device info: Socket already assigned to 20");

  // The unbound c is listed as id 0, and the ids come out ascending although 20 was bound before
  // 10.
  EXPECT_EQ(t.GetDeviceIDList(), (std::vector<std::uint32_t>{0, 10, 20}));
  EXPECT_EQ(t.GetNumOfConn(), 3u);
  EXPECT_EQ(*t.GetDeviceID(c), 0u);
  EXPECT_EQ(*t.GetConn(10), b);
  EXPECT_EQ(t.GetConn(99).error().Text(), "Cannot get connection");
  EXPECT_EQ(t.GetInfo(99).error().Text(), "Cannot find info");

  // Type 30 puts id 10 in the first list. Id 20 has another type and id 7 has no link, yet both
  // land in the second list, in the order asked.
  auto [r8, other] = t.GetR8({10, 20, 7});
  EXPECT_EQ(r8, (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(other, (std::vector<std::uint32_t>{20, 7}));

  // An id asked for twice gives its link twice, so Conns follows the request and is not a set. An
  // id without a link goes to NotFound and does not fail the call.
  auto conns = t.GetConns({3, 20, 20});
  EXPECT_EQ(conns.Conns, (std::vector<ConnPtr>{a, a}));
  EXPECT_EQ(conns.ConnToID.at(a), 20u);
  EXPECT_EQ(conns.NotFound, (std::vector<std::uint32_t>{3}));

  // A second link may be bound to the same id.
  auto d = Unconnected();
  ASSERT_TRUE(t.Add(d));
  EXPECT_TRUE(t.SetDeviceInfo(d, {20, Type::ARVEN_B}));
  t.DeleteAll();
}

// Calls on a link that was never added return an error carrying the prefix of the call.
// GetDeviceID shows two prefixes because it wraps the error of GetDeviceInfo.
TEST(ConnectionTable, FailuresOnUnknownLinks) {
  DefaultConnectionHandler t;
  auto x = Unconnected();
  EXPECT_EQ(t.GetCryptor(x).error().Text(), "Cannot get cryptor: No connection");
  EXPECT_EQ(t.GetDeviceInfo(x).error().Text(), "Cannot get device info: No connection");
  EXPECT_EQ(t.GetDeviceID(x).error().Text(), "Cannot get device ID: Cannot get device info: No connection");
  EXPECT_EQ(t.SetDeviceInfo(x, {1, {}}).error().Text(), "Cannot set device info: No connection");
  EXPECT_EQ(t.SetHandshake(x, {}).error().Text(), "Cannot set handshake: No connection");
  EXPECT_EQ(t.SetKey(x, Bytes(32)).error().Text(), "Cannot set encryption key: No connection");
  EXPECT_EQ(t.SetSeqNO(x, 1).error().Text(), "Cannot set sequence NO: No connection");
  EXPECT_EQ(t.GetSeqNO(x).error().Text(), "Cannot get sequence NO: No connection");
  t.Delete(x);  // only logged
  EXPECT_EQ(t.GetNumOfConn(), 0u);

  ASSERT_TRUE(t.Add(x));
  ASSERT_TRUE(t.SetSeqNO(x, 5));
  // A number equal to the stored one is refused and the stored 5 stays.
  EXPECT_EQ(t.SetSeqNO(x, 5).error().Text(), "Seq NO 5 is duplicate");
  EXPECT_EQ(*t.GetSeqNO(x), 5u);
  t.Delete(x);
}

TEST(ConnectionTable, RemovalsPublishDisconnectedForBoundLinksOnly) {
  DefaultConnectionHandler t;
  auto q = std::make_shared<ConnectionEventQueue>(16);
  t.SetConnectionListener(q);
  auto bound1 = Unconnected();
  auto bound2 = Unconnected();
  auto twin = Unconnected();
  auto unbound = Unconnected();
  for (auto& c : {bound1, bound2, twin, unbound}) ASSERT_TRUE(t.Add(c));
  ASSERT_TRUE(t.SetDeviceInfo(bound1, {1, {}}));
  ASSERT_TRUE(t.SetDeviceInfo(bound2, {2, {}}));
  // Shares id 2 with bound2, so one DeleteByID has two links to remove.
  ASSERT_TRUE(t.SetDeviceInfo(twin, {2, {}}));

  // Every link bound to the id goes, each with its own event.
  t.DeleteByID(2);
  EXPECT_TRUE(bound2->IsClosed());
  EXPECT_TRUE(twin->IsClosed());
  EXPECT_EQ(q->TryPop(), (ConnectionEvent{2, ConnectionEventType::DISCONNECTED}));
  EXPECT_EQ(q->TryPop(), (ConnectionEvent{2, ConnectionEventType::DISCONNECTED}));

  // DeleteAll leaves unbound links registered and open.
  t.DeleteAll();
  EXPECT_EQ(q->TryPop(), (ConnectionEvent{1, ConnectionEventType::DISCONNECTED}));
  // Empty after a single event: unbound was passed over by DeleteAll and published nothing.
  EXPECT_FALSE(q->TryPop());
  EXPECT_EQ(t.GetNumOfConn(), 1u);
  EXPECT_FALSE(unbound->IsClosed());

  t.Delete(unbound);
  EXPECT_TRUE(unbound->IsClosed());
  EXPECT_FALSE(q->TryPop());
  EXPECT_EQ(t.GetNumOfConn(), 0u);

  // A full listener never blocks the removal; it loses the event but keeps
  // the device's id, once however many of its events are lost.
  auto small = std::make_shared<ConnectionEventQueue>(1);
  t.SetConnectionListener(small);
  // Takes the only slot, so both removals below find the queue full.
  ASSERT_TRUE(small->TryPush({9, ConnectionEventType::TCP_CONNECTED}));
  for (int i = 0; i < 2; ++i) {
    auto e = Unconnected();
    ASSERT_TRUE(t.Add(e));
    // The binding is needed here, since removing an unbound link publishes nothing and there would
    // be no event to lose.
    ASSERT_TRUE(t.SetDeviceInfo(e, {3, {}}));
    t.Delete(e);
  }
  EXPECT_EQ(t.GetNumOfConn(), 0u);
  EXPECT_EQ(small->Size(), 1u);
  // Two events for id 3 were lost, but the count is of ids kept, so it is 1 and not 2.
  EXPECT_EQ(small->Overflowed(), 1u);
  // The test still holds the queue, so what it contains can be read after the table has let go of
  // it.
  t.RemoveConnectionListener();

  // The reader takes the queued event, then the device to look at again.
  auto first = small->Next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Resync);
  EXPECT_EQ(first->Event, (ConnectionEvent{9, ConnectionEventType::TCP_CONNECTED}));
  // With the queued event gone, Next hands out the kept id with Resync set. The reader learns
  // which device to look at, not which event was lost.
  auto second = small->Next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Resync);
  EXPECT_EQ(second->Event.DeviceID, 3u);
  small->Close();
  // Closed and with nothing left to hand out, the queue gives an empty result, which a reader can
  // take as its end.
  EXPECT_FALSE(small->Next());
}

TEST(ConnectionTable, EventTypeNames) {
  EXPECT_EQ(fmt::format("{}", ConnectionEvent{7, ConnectionEventType::TLS_CONNECTED}), "{7 TLS_CONNECTED}");
  // The plus flag adds the field names to the same values.
  EXPECT_EQ(fmt::format("{:+}", ConnectionEvent{7, ConnectionEventType::TLS_CONNECTED}),
            "{DeviceID:7 Type:TLS_CONNECTED}");
  EXPECT_EQ(proto::socket::connection::String(ConnectionEventType::DISCONNECTED), "DISCONNECTED");
  EXPECT_EQ(proto::socket::connection::String(ConnectionEventType::TCP_CONNECTED), "TCP_CONNECTED");
  EXPECT_EQ(proto::socket::connection::String(ConnectionEventType::TLS_CONNECTED), "TLS_CONNECTED");
  // A value outside the enumeration is still printable, as its number inside the type's name.
  EXPECT_EQ(proto::socket::connection::String(static_cast<ConnectionEventType>(7)), "ConnectionEventType(7)");
  EXPECT_EQ(fmt::format("{}", ConnectionEvent{5, ConnectionEventType::TLS_CONNECTED}), "{5 TLS_CONNECTED}");
}

}  // namespace
}  // namespace relvane::test
