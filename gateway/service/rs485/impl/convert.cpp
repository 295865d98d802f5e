/*
 * Translates RS-485 settings and slave lists between API messages and the two device record kinds,
 * legacy and extended. A read walks whichever record is present, channel by channel. A write lays
 * the request over a record already read from the device, passing narrowed values through a
 * Checked that carries a failure to the end. A configuration goes through checkConfigFields before
 * the device is contacted, then validateConfig with the limit of the record kind, then the
 * matching convertToVL2 function, which relies on validateConfig having ruled out a null pointer.
 */
#include "gateway/service/rs485/impl/convert.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/message_text.h"
#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::gateway::service::rs485::impl {

namespace log = util::log;
using qnex::rs485::SlaveDeviceInfo;
using util::record::Used;

namespace {

// Only a flag of exactly 1 counts as set here, so a stored 2 reads as off, while ConfigSlave
// reports it as on. The channel is left to the caller because a legacy entry has none.
template <typename Entry>
SlaveDeviceInfo Common(const Entry& e) {
  SlaveDeviceInfo s;
  s.set_deviceid(e.DeviceID);
  s.set_type(static_cast<qnex::device::Type>(e.Type));
  s.set_enabled(e.EnableOSDP == 1);
  s.set_connected(e.Connected == 1);
  return s;
}

// Only the type can overflow its field here, so it alone goes through `in`; a failure stays there
// until the caller's Finish returns it instead of the list.
template <typename Entry>
void FillEntry(Checked& in, Entry& e, const SlaveDeviceInfo& s) {
  e.DeviceID = s.deviceid();
  in.Set(e.Type, "type", s.type());
  e.EnableOSDP = s.enabled() ? 1 : 0;
  e.Connected = s.connected() ? 1 : 0;
}

// The exception code is raw bytes: it goes out whole or not at all.
util::err::Status ExceptionCodeFits(const std::string& code, std::size_t width) {
  // With a width of 4, a four-byte code passes and a five-byte one fails with "5 > 4".
  if (code.size() <= width) return util::err::Ok();
  return util::err::Fail(util::err::Errorf("exceptionCode is too long: {} > {}", code.size(), width));
}

// The configuration read reports any non-zero flag as set.
template <typename Entry>
SlaveDeviceInfo ConfigSlave(const Entry& e, std::uint32_t channel) {
  SlaveDeviceInfo s;
  s.set_deviceid(e.DeviceID);
  s.set_type(static_cast<qnex::device::Type>(e.Type));
  s.set_enabled(e.EnableOSDP != 0);
  s.set_connected(e.Connected != 0);
  s.set_channelid(channel);
  return s;
}

}  // namespace

// With neither record present the result is a configuration without channels, not an error.
qnex::rs485::RS485Config convertToConfig(const RS485Configs& records) {
  qnex::rs485::RS485Config c;
  if (const auto& rec = records.First) {
    if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Convert RS485Config: {}", rec->NumOfChannels));
    for (const auto& ch : Used(rec->Channels, rec->NumOfChannels)) {
      auto* out = c.add_channels();
      out->set_channelid(ch.ChannelIndex);
      // The legacy record holds one mode for the whole port, so it is repeated on each channel.
      out->set_mode(static_cast<qnex::rs485::Mode>(rec->Mode));
      out->set_baudrate(ch.BaudRate);
      for (const auto& e : Used(ch.SlaveDevices, ch.NumOfDevice)) *out->add_slavedevices() = ConfigSlave(e, ch.ChannelIndex);
    }
    // Without support the message carries no intelligentinfo at all, which a client can tell from
    // settings that are merely zero.
    if (const auto& ipd = rec->IntelligentInfo; ipd.SupportConfig == 1) {
      auto* info = c.mutable_intelligentinfo();
      info->set_useexceptioncode(ipd.UseExceptionCode == 1);
      info->set_exceptioncode(std::string(ipd.ExceptionCode.begin(), ipd.ExceptionCode.end()));
      info->set_outputformat(static_cast<qnex::rs485::IPDOutputFormat>(ipd.OutputFormat));
      info->set_osdpid(ipd.OSDPID);
    }
  } else if (const auto& ex = records.Second) {
    if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Convert Ex: {}", ex->NumOfChannels));
    const auto channels = Used(ex->Channels, ex->NumOfChannels);
    // Modes sit in an array parallel to Channels, hence the index; the size of the Used range
    // bounds it.
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const auto& ch = channels[i];
      auto* out = c.add_channels();
      out->set_channelid(ch.ChannelIndex);
      out->set_mode(static_cast<qnex::rs485::Mode>(ex->Mode[i]));
      out->set_baudrate(ch.BaudRate);
      // Each slave reports the channel stored in its own entry, whereas convertToSlaves reports
      // the channel that holds it.
      for (const auto& e : Used(ch.SlaveDevices, ch.NumOfDevice)) *out->add_slavedevices() = ConfigSlave(e, e.ChannelInfo);
    }
  }
  return c;
}

// Search results have no enclosing channel, so SearchDevice passes kNoChannel; without the mapping
// a client would see channel 255.
SlaveDeviceInfo convertFromSlave(const VL2RS485SlaveDevice& e, std::uint32_t channel) {
  auto s = Common(e);
  s.set_channelid(channel == kNoChannel ? 0 : channel);
  return s;
}

SlaveDeviceInfo convertFromSlaveEx(const VL2RS485SlaveDeviceEx& e, std::uint32_t channel) {
  auto s = Common(e);
  s.set_channelid(channel == kNoChannel ? e.ChannelInfo : channel);
  return s;
}

std::vector<SlaveDeviceInfo> convertToSlaves(const RS485Configs& records) {
  std::vector<SlaveDeviceInfo> out;
  if (const auto& rec = records.First) {
    if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Convert: {}", rec->NumOfChannels));
    for (const auto& ch : Used(rec->Channels, rec->NumOfChannels))
      for (const auto& e : Used(ch.SlaveDevices, ch.NumOfDevice)) out.push_back(convertFromSlave(e, ch.ChannelIndex));
  } else if (const auto& ex = records.Second) {
    if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Convert Ex: {}", ex->NumOfChannels));
    for (const auto& ch : Used(ex->Channels, ex->NumOfChannels))
      for (const auto& e : Used(ch.SlaveDevices, ch.NumOfDevice)) out.push_back(convertFromSlaveEx(e, ch.ChannelIndex));
  }
  return out;
}

util::err::Result<std::vector<VL2RS485SlaveDevice>> convertSlaveInfoToVL2Slave(
    const google::protobuf::RepeatedPtrField<SlaveDeviceInfo>& infos) {
  std::vector<VL2RS485SlaveDevice> out(static_cast<std::size_t>(infos.size()));
  Checked in;
  for (std::size_t i = 0; i < out.size(); ++i) FillEntry(in, out[i], At(infos, i));
  return std::move(in).Finish(std::move(out));
}

// Same order and length as the legacy conversion of the same list, which checkSlavesOnce needs to
// compare the two by index.
util::err::Result<std::vector<VL2RS485SlaveDeviceEx>> convertSlaveInfoToVL2SlaveEx(
    const google::protobuf::RepeatedPtrField<SlaveDeviceInfo>& infos) {
  std::vector<VL2RS485SlaveDeviceEx> out(static_cast<std::size_t>(infos.size()));
  Checked in;
  for (std::size_t i = 0; i < out.size(); ++i) {
    FillEntry(in, out[i], At(infos, i));
    in.Set(out[i].ChannelInfo, "channelID", At(infos, i).channelid());
  }
  return std::move(in).Finish(std::move(out));
}

// Both forms must match for a repeat to pass. Device 7 given twice with the same type and flags
// but on channels 0 and 1 has equal legacy entries and different extended ones, so it is refused.
util::err::Status checkSlavesOnce(const std::vector<VL2RS485SlaveDevice>& legacy,
                                  const std::vector<VL2RS485SlaveDeviceEx>& ex) {
  return NamedOnceAt(
      "RS485 device", std::min(legacy.size(), ex.size()), [&](std::size_t i) { return legacy[i].DeviceID; },
      [&](std::size_t i, std::size_t j) { return legacy[i] == legacy[j] && ex[i] == ex[j]; });
}

// The null test must stay first, since the later conditions read through the pointer. Two channels
// against a limit of 1 give "Too many channels: 2 > 1"; a missing configuration and an empty list
// share one message.
util::err::Status validateConfig(const qnex::rs485::RS485Config* config, std::size_t maxChannels) {
  util::err::Status st;
  if (!config || config->channels().empty()) {
    st = util::err::Fail("Channels should not be null");
  } else if (static_cast<std::size_t>(config->channels_size()) > maxChannels) {
    st = util::err::Fail(fmt::format("Too many channels: {} > {}", config->channels_size(), maxChannels));
  }
  if (!st) log::Error(st.error().Text());
  return st;
}

namespace {

// The request's first `n` channels (and its intelligent reader settings)
// over a record.
util::err::Status convertChannels(const qnex::rs485::RS485Config& c, VL2RS485Config& rec, std::size_t n) {
  // `n` must not exceed the room in rec.Channels, which is indexed directly. It can be 0, because
  // checkConfigFields runs before validateConfig refuses an empty list; the first channel's mode
  // is then not read.
  Checked in;
  // One mode for the whole port: the first channel's.
  if (n > 0) in.Set(rec.Mode, "mode", At(c.channels(), 0).mode());
  in.Set(rec.NumOfChannels, "channels", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ch = At(c.channels(), i);
    // Channels pair up by position, not by id. Only the baud rate and index change, so the slaves
    // the device listed under this channel go back untouched.
    auto& out = rec.Channels[i];
    out.BaudRate = ch.baudrate();
    in.Set(out.ChannelIndex, "channelID", ch.channelid());
    if (log::Enabled(log::Level::Trace))
      log::Trace(fmt::format("Convert to VL2ConfigChannel: {} {:+}", MessageText(ch), out));
  }
  auto& ipd = rec.IntelligentInfo;
  // Starting from an empty struct keeps bytes of the previous exception code from surviving behind
  // a shorter new one.
  ipd = {};
  if (c.has_intelligentinfo()) {
    const auto& info = c.intelligentinfo();
    ipd.SupportConfig = 1;
    ipd.UseExceptionCode = info.useexceptioncode() ? 1 : 0;
    const auto& code = info.exceptioncode();
    in.Check(ExceptionCodeFits(code, ipd.ExceptionCode.size()));
    // Copying a code that failed the check would write past the array. An earlier failure skips
    // the copy too, which costs nothing as the record is then not to be written.
    if (in.ok()) std::copy(code.begin(), code.end(), ipd.ExceptionCode.begin());
    in.Set(ipd.OutputFormat, "outputFormat", info.outputformat());
    in.Set(ipd.OSDPID, "OSDPID", info.osdpid());
  }
  return in.Status();
}

util::err::Status convertChannelsEx(const qnex::rs485::RS485Config& c, VL2RS485ConfigEx& rec, std::size_t n) {
  Checked in;
  in.Set(rec.NumOfChannels, "channels", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ch = At(c.channels(), i);
    // Unlike the legacy record, each channel keeps its own mode, so two channels may differ.
    in.Set(rec.Mode[i], "mode", ch.mode());
    rec.Channels[i].BaudRate = ch.baudrate();
    in.Set(rec.Channels[i].ChannelIndex, "channelID", ch.channelid());
  }
  return in.Status();
}

}  // namespace

util::err::Status convertToVL2Config(const qnex::rs485::RS485Config& c, VL2RS485Config& rec) {
  Checked in;
  // The count is taken against this record's own array, and its failure and the conversion's end
  // up in the same status.
  const auto n = in.Count("channels", c.channels(), rec.Channels.size());
  in.Check(convertChannels(c, rec, n));
  return in.Status();
}

util::err::Status convertToVL2ConfigEx(const qnex::rs485::RS485Config& c, VL2RS485ConfigEx& rec) {
  Checked in;
  const auto n = in.Count("channels", c.channels(), rec.Channels.size());
  in.Check(convertChannelsEx(c, rec, n));
  return in.Status();
}

util::err::Status checkConfigFields(const qnex::rs485::RS485Config& c) {
  // Written over fresh records of both kinds: what fits there fits the
  // device's own records, whose fields are the same.
  VL2RS485Config legacy;
  VL2RS485ConfigEx ex;
  // Seven requested channels give n = 5: one is tried on the legacy record and five on the
  // extended one. The excess is no failure here; validateConfig refuses it once the record kind is
  // known.
  const auto n = std::min(static_cast<std::size_t>(c.channels_size()), kMaxChannelsEx);
  auto st = convertChannels(c, legacy, std::min(n, kMaxChannels));
  // The intelligent reader settings were already checked by the legacy pass, even for a request
  // without channels.
  if (st) st = convertChannelsEx(c, ex, n);
  return st;
}

}  // namespace relvane::gateway::service::rs485::impl
