/*
 * Exercises the conversions between the RS485 messages and the two record forms a device may use,
 * legacy and extended. The helpers build records with oversized counts and unusual flags, which
 * the read tests convert to messages and the write tests patch in place. RS485Configs carries both
 * forms as optionals, and the legacy one is used when both are present. Slave entries have
 * converters of their own, since writing a configuration leaves the slaves in the record alone.
 * Channel counts and field ranges are checked by separate functions, validateConfig and
 * checkConfigFields.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "gateway/service/rs485/impl/convert.h"

namespace relvane::gateway::service::rs485::impl {
namespace {

using qnex::rs485::RS485Config;

// Channel 0 covers the index 0xFF and a slave flag of 2, channel 1 an oversized slave count. The
// Reserved bytes and UseResistance are set so that a write which failed to preserve them would
// show.
VL2RS485Config Legacy() {
  VL2RS485Config r;
  r.Mode = 1;
  r.NumOfChannels = 2;
  r.Reserved = {0xAA, 0xBB};
  // The leading 1 is SupportConfig; the 2 after it is the exception code flag, non-zero but not 1,
  // to tell the two readings of a flag apart.
  r.IntelligentInfo = {1, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 9, {}};
  r.Channels[0] = {};
  r.Channels[0].BaudRate = 9600;
  r.Channels[0].ChannelIndex = 0xFF;
  r.Channels[0].NumOfDevice = 1;
  // Device ID, type, enabled flag, connected flag. The enabled flag of 2 reads differently in the
  // configuration and in the slave list.
  r.Channels[0].SlaveDevices[0] = {0x100, 4, 2, 1};
  r.Channels[1].BaudRate = 115200;
  r.Channels[1].ChannelIndex = 3;
  r.Channels[1].UseResistance = 1;
  r.Channels[1].NumOfDevice = 200;  // more than the channel holds
  return r;
}

VL2RS485ConfigEx Extended() {
  VL2RS485ConfigEx r;
  // One mode per channel here, where the legacy record has a single mode for the port.
  r.Mode = {1, 2, 3, 0, 0, 0, 0, 0};
  r.NumOfChannels = 0x103;  // more than the record holds
  r.Channels[1].ChannelIndex = 5;
  r.Channels[1].BaudRate = 38400;
  r.Channels[1].NumOfDevice = 1;
  // The slave's own channel, 6, differs from its channel's index, 5, so a test can tell which of
  // them was used.
  r.Channels[1].SlaveDevices[0] = {0x200, 14, 1, 1, 6, {}};
  return r;
}

TEST(RS485Read, LegacyRecordWinsAndCountsAreBounded) {
  RS485Configs both{Legacy(), Extended()};
  auto c = convertToConfig(both);
  ASSERT_EQ(c.channels_size(), 2);
  EXPECT_EQ(c.channels(0).channelid(), 0xFFu);
  EXPECT_EQ(c.channels(1).mode(), qnex::rs485::MASTER) << "every channel reports the port's mode";
  EXPECT_EQ(c.channels(1).baudrate(), 115200u);
  // The stored count of 200 is bounded to the 32 entries a channel holds.
  EXPECT_EQ(c.channels(1).slavedevices_size(), 32);
  const auto& s = c.channels(0).slavedevices(0);
  EXPECT_EQ(s.deviceid(), 0x100u);
  EXPECT_EQ(s.type(), qnex::device::TOLVI);
  EXPECT_TRUE(s.enabled()) << "the configuration read counts any non-zero flag";
  EXPECT_EQ(s.channelid(), 0xFFu);
  ASSERT_TRUE(c.has_intelligentinfo());
  EXPECT_FALSE(c.intelligentinfo().useexceptioncode()) << "only 1 reads as true";
  EXPECT_EQ(c.intelligentinfo().exceptioncode(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
  EXPECT_EQ(c.intelligentinfo().osdpid(), 9u);

  auto legacy = Legacy();
  legacy.IntelligentInfo.SupportConfig = 2;
  // A SupportConfig of 2 leaves the whole block out of the message.
  EXPECT_FALSE(convertToConfig(RS485Configs{legacy, std::nullopt}).has_intelligentinfo());

  auto ex = convertToConfig(RS485Configs{std::nullopt, Extended()});
  // The count 0x103 is 259: it is bounded to the record's 8 channels, not cut to its low byte, 3.
  ASSERT_EQ(ex.channels_size(), 8);
  EXPECT_EQ(ex.channels(1).mode(), qnex::rs485::SLAVE);
  EXPECT_EQ(ex.channels(1).slavedevices(0).channelid(), 6u) << "an extended slave names its own channel";
  EXPECT_FALSE(ex.has_intelligentinfo());
}

TEST(RS485Slaves, EntriesBothWays) {
  // Only 1 counts as true here, unlike the configuration read.
  auto a = convertFromSlave({0x10, 4, 2, 1}, kNoChannel);
  EXPECT_FALSE(a.enabled());
  EXPECT_TRUE(a.connected());
  EXPECT_EQ(a.channelid(), 0u);
  EXPECT_EQ(convertFromSlave({0x10, 4, 1, 1}, 3).channelid(), 3u);
  // With kNoChannel an extended entry keeps its own channel, 6; a channel passed in replaces it,
  // as the next line shows with 2.
  EXPECT_EQ(convertFromSlaveEx({0x10, 4, 1, 0, 6, {}}, kNoChannel).channelid(), 6u);
  EXPECT_EQ(convertFromSlaveEx({0x10, 4, 1, 0, 6, {}}, 2).channelid(), 2u);

  auto legacy = Legacy();
  auto slaves = convertToSlaves(RS485Configs{legacy, Extended()});
  // One slave from channel 0 plus 32 from channel 1, whose count of 200 is bounded here too. Entry
  // 1 is thus the first slave of channel 1.
  ASSERT_EQ(slaves.size(), 33u);
  EXPECT_EQ(slaves[0].channelid(), 0u) << "a channel index of 0xFF gives 0";
  EXPECT_FALSE(slaves[0].enabled());
  EXPECT_EQ(slaves[1].channelid(), 3u);
  auto ex = convertToSlaves(RS485Configs{std::nullopt, Extended()});
  ASSERT_EQ(ex.size(), 1u);
  // The slave list takes the index of the enclosing channel, 5, whereas the configuration read
  // reports the slave's own 6.
  EXPECT_EQ(ex[0].channelid(), 5u);

  google::protobuf::RepeatedPtrField<qnex::rs485::SlaveDeviceInfo> infos;
  auto* s = infos.Add();
  s->set_deviceid(7);
  s->set_type(static_cast<qnex::device::Type>(0xFFFF));
  s->set_enabled(true);
  s->set_channelid(0xFF);
  auto entries = *convertSlaveInfoToVL2Slave(infos);
  ASSERT_EQ(entries.size(), 1u);
  // The legacy entry has no channel field, so the requested 0xFF appears only in the extended
  // entry below. The type 0xFFFF is the largest that fits.
  EXPECT_EQ(entries[0], (VL2RS485SlaveDevice{7, 0xFFFF, 1, 0}));
  auto entriesEx = *convertSlaveInfoToVL2SlaveEx(infos);
  EXPECT_EQ(entriesEx[0], (VL2RS485SlaveDeviceEx{7, 0xFFFF, 1, 0, 0xFF, {}}));

  // A type or channel that its field cannot hold names another one: refused.
  s->set_channelid(0x1FF);
  EXPECT_EQ(convertSlaveInfoToVL2SlaveEx(infos).error().Text(), "Too large channelID: 511 > 255");
  s->set_type(static_cast<qnex::device::Type>(0x10004));
  // Cut to 16 bits, 65540 would become 4, another valid-looking type.
  EXPECT_EQ(convertSlaveInfoToVL2Slave(infos).error().Text(), "Too large type: 65540 > 65535");

  // One slave named twice: the same entry is one entry; another entry in
  // either record form (here only the extended one's channel differs) would
  // leave one of them unwritten.
  google::protobuf::RepeatedPtrField<qnex::rs485::SlaveDeviceInfo> twice;
  // Both rounds use the same channel, so the two entries are equal in both record forms.
  for (std::uint32_t channel : {1u, 1u}) {
    auto* e = twice.Add();
    e->set_deviceid(5001);
    e->set_channelid(channel);
  }
  EXPECT_TRUE(checkSlavesOnce(*convertSlaveInfoToVL2Slave(twice), *convertSlaveInfoToVL2SlaveEx(twice)));
  twice.Mutable(1)->set_channelid(2);
  auto st = checkSlavesOnce(*convertSlaveInfoToVL2Slave(twice), *convertSlaveInfoToVL2SlaveEx(twice));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "RS485 device 5001 is given twice");
}

// Channel i gets ID i, mode i + 1 and baud rate 9600 * (i + 1), so the second of two has ID 1,
// mode 2 and 19200. The slave 99 is there to show that a configuration write ignores the request's
// slaves.
RS485Config Channels(int n) {
  RS485Config c;
  for (int i = 0; i < n; ++i) {
    auto* ch = c.add_channels();
    ch->set_channelid(static_cast<std::uint32_t>(i));
    ch->set_mode(static_cast<qnex::rs485::Mode>(i + 1));
    ch->set_baudrate(9600 * static_cast<std::uint32_t>(i + 1));
    ch->add_slavedevices()->set_deviceid(99);  // never written
  }
  return c;
}

TEST(RS485Write, PatchesOnlyWhatTheRequestSets) {
  auto rec = Legacy();
  auto c = Channels(1);
  c.mutable_intelligentinfo()->set_exceptioncode("abc");
  c.mutable_intelligentinfo()->set_osdpid(5);
  ASSERT_TRUE(convertToVL2Config(c, rec));
  EXPECT_EQ(rec.Mode, 1);
  // The count drops from 2 to 1, but the second channel's contents remain in the record, as the
  // UseResistance check shows.
  EXPECT_EQ(rec.NumOfChannels, 1);
  EXPECT_EQ(rec.Channels[0].ChannelIndex, 0x00);
  EXPECT_EQ(rec.Channels[0].BaudRate, 9600u);
  EXPECT_EQ(rec.Channels[0].SlaveDevices[0], (VL2RS485SlaveDevice{0x100, 4, 2, 1})) << "slaves stay";
  EXPECT_EQ(rec.Channels[1].UseResistance, 1) << "the device's own settings stay";
  EXPECT_EQ(rec.Reserved, (std::array<std::uint8_t, 2>{0xAA, 0xBB}));
  EXPECT_EQ(rec.IntelligentInfo.SupportConfig, 1);
  // A short code is padded with zeros, so nothing of the old bytes 4 to 8 is left behind.
  EXPECT_EQ(rec.IntelligentInfo.ExceptionCode, (std::array<std::uint8_t, 8>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
  EXPECT_EQ(rec.IntelligentInfo.OSDPID, 5);

  c.mutable_intelligentinfo()->set_exceptioncode("01234567");
  ASSERT_TRUE(convertToVL2Config(c, rec));
  EXPECT_EQ(rec.IntelligentInfo.ExceptionCode[7], '7') << "all 8 bytes";
  c.clear_intelligentinfo();
  ASSERT_TRUE(convertToVL2Config(c, rec));
  EXPECT_EQ(rec.IntelligentInfo, proto::command::config::data::VL2IntelligentPDInfo{}) << "cleared when absent";

  auto ex = Extended();
  ASSERT_TRUE(convertToVL2ConfigEx(Channels(2), ex));
  EXPECT_EQ(ex.NumOfChannels, 2);
  // The request's two channels set modes 1 and 2; the 3 belongs to a channel it does not name and
  // stays.
  EXPECT_EQ(ex.Mode, (std::array<std::uint8_t, 8>{1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ex.Channels[1].ChannelIndex, 0x01);
  EXPECT_EQ(ex.Channels[1].SlaveDevices[0].DeviceID, 0x200u);
}

// A missing message and one without channels give the same error. The extended write limit is 5,
// although a read of that record can return 8 channels.
TEST(RS485Write, ChannelLimits) {
  EXPECT_EQ(validateConfig(nullptr, kMaxChannels).error().Text(), "Channels should not be null");
  auto none = Channels(0);
  EXPECT_EQ(validateConfig(&none, kMaxChannelsEx).error().Text(), "Channels should not be null");
  auto two = Channels(2);
  EXPECT_EQ(validateConfig(&two, kMaxChannels).error().Text(), "Too many channels: 2 > 1");
  auto five = Channels(5);
  EXPECT_TRUE(validateConfig(&five, kMaxChannelsEx));
  auto six = Channels(6);
  EXPECT_EQ(validateConfig(&six, kMaxChannelsEx).error().Text(), "Too many channels: 6 > 5");
}

// What a record field cannot hold whole is refused, whatever the device's
// record kind, before the device is asked for it.
TEST(RS485Write, FieldsThatDoNotFit) {
  // Each setter spoils one field. The lambdas capture nothing, which lets them convert to a plain
  // function pointer.
  struct Case {
    void (*set)(RS485Config&);
    std::string error;
  };
  for (const auto& [set, error] : std::initializer_list<Case>{
           {[](auto& c) { c.mutable_channels(0)->set_channelid(300); }, "Too large channelID: 300 > 255"},
           {[](auto& c) { c.mutable_channels(1)->set_mode(static_cast<qnex::rs485::Mode>(256)); },
            "Too large mode: 256 > 255"},
           {[](auto& c) { c.mutable_intelligentinfo()->set_osdpid(0x105); }, "Too large OSDPID: 261 > 255"},
           {[](auto& c) { c.mutable_intelligentinfo()->set_exceptioncode("0123456789AB"); },
            "exceptionCode is too long: 12 > 8"},
           {[](auto& c) { c.mutable_intelligentinfo()->set_outputformat(static_cast<qnex::rs485::IPDOutputFormat>(-1)); },
            "Too small outputFormat: -1 < 0"},
       }) {
    // A new message for each case keeps one fault from carrying over to the next; two channels are
    // needed because a case changes channel 1.
    auto c = Channels(2);
    set(c);
    auto st = checkConfigFields(c);
    ASSERT_FALSE(st) << error;
    EXPECT_EQ(st.error().Text(), error);
  }
  // The largest values that still fit: channel ID 255 and a code of exactly 8 bytes.
  auto ok = Channels(5);
  ok.mutable_channels(4)->set_channelid(255);
  ok.mutable_intelligentinfo()->set_exceptioncode("01234567");
  EXPECT_TRUE(checkConfigFields(ok));
}

}  // namespace
}  // namespace relvane::gateway::service::rs485::impl
