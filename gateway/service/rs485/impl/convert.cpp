#include "gateway/service/rs485/impl/convert.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::gateway::service::rs485::impl {

namespace log = util::log;
using qnex::rs485::SlaveDeviceInfo;
using util::record::Used;

namespace {

template <typename Entry>
SlaveDeviceInfo Common(const Entry& e) {
  SlaveDeviceInfo s;
  s.set_deviceid(e.DeviceID);
  s.set_type(static_cast<qnex::device::Type>(e.Type));
  s.set_enabled(e.EnableOSDP == 1);
  s.set_connected(e.Connected == 1);
  return s;
}

template <typename Entry>
void FillEntry(Entry& e, const SlaveDeviceInfo& s) {
  e.DeviceID = s.deviceid();
  e.Type = static_cast<std::uint16_t>(s.type());
  e.EnableOSDP = s.enabled() ? 1 : 0;
  e.Connected = s.connected() ? 1 : 0;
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

qnex::rs485::RS485Config convertToConfig(const RS485Configs& records) {
  qnex::rs485::RS485Config c;
  if (const auto& rec = records.First) {
    if (log::Enabled(log::Level::Trace)) log::Trace(fmt::format("Convert RS485Config: {}", rec->NumOfChannels));
    for (const auto& ch : Used(rec->Channels, rec->NumOfChannels)) {
      auto* out = c.add_channels();
      out->set_channelid(ch.ChannelIndex);
      out->set_mode(static_cast<qnex::rs485::Mode>(rec->Mode));
      out->set_baudrate(ch.BaudRate);
      for (const auto& e : Used(ch.SlaveDevices, ch.NumOfDevice)) *out->add_slavedevices() = ConfigSlave(e, ch.ChannelIndex);
    }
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
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const auto& ch = channels[i];
      auto* out = c.add_channels();
      out->set_channelid(ch.ChannelIndex);
      out->set_mode(static_cast<qnex::rs485::Mode>(ex->Mode[i]));
      out->set_baudrate(ch.BaudRate);
      for (const auto& e : Used(ch.SlaveDevices, ch.NumOfDevice)) *out->add_slavedevices() = ConfigSlave(e, e.ChannelInfo);
    }
  }
  return c;
}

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

std::vector<VL2RS485SlaveDevice> convertSlaveInfoToVL2Slave(
    const google::protobuf::RepeatedPtrField<SlaveDeviceInfo>& infos) {
  std::vector<VL2RS485SlaveDevice> out(static_cast<std::size_t>(infos.size()));
  for (int i = 0; i < infos.size(); ++i) FillEntry(out[static_cast<std::size_t>(i)], infos[i]);
  return out;
}

std::vector<VL2RS485SlaveDeviceEx> convertSlaveInfoToVL2SlaveEx(
    const google::protobuf::RepeatedPtrField<SlaveDeviceInfo>& infos) {
  std::vector<VL2RS485SlaveDeviceEx> out(static_cast<std::size_t>(infos.size()));
  for (int i = 0; i < infos.size(); ++i) {
    auto& e = out[static_cast<std::size_t>(i)];
    FillEntry(e, infos[i]);
    e.ChannelInfo = static_cast<std::uint8_t>(infos[i].channelid());
  }
  return out;
}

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

void convertToVL2Config(const qnex::rs485::RS485Config& c, VL2RS485Config& rec) {
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(c.channels_size()), rec.Channels.size());
  // One mode for the whole port: the first channel's.
  rec.Mode = static_cast<std::uint8_t>(c.channels(0).mode());
  rec.NumOfChannels = static_cast<std::uint8_t>(c.channels_size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ch = c.channels(static_cast<int>(i));
    auto& out = rec.Channels[i];
    out.BaudRate = ch.baudrate();
    out.ChannelIndex = static_cast<std::uint8_t>(ch.channelid());
    if (log::Enabled(log::Level::Trace))
      log::Trace(fmt::format("Convert to VL2ConfigChannel: {} {:+}", ch.ShortDebugString(), out));
  }
  auto& ipd = rec.IntelligentInfo;
  ipd = {};
  if (c.has_intelligentinfo()) {
    const auto& info = c.intelligentinfo();
    ipd.SupportConfig = 1;
    ipd.UseExceptionCode = info.useexceptioncode() ? 1 : 0;
    const auto& code = info.exceptioncode();
    std::copy_n(code.begin(), std::min(code.size(), ipd.ExceptionCode.size()), ipd.ExceptionCode.begin());
    ipd.OutputFormat = static_cast<std::uint8_t>(info.outputformat());
    ipd.OSDPID = static_cast<std::uint8_t>(info.osdpid());
  }
}

void convertToVL2ConfigEx(const qnex::rs485::RS485Config& c, VL2RS485ConfigEx& rec) {
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(c.channels_size()), rec.Channels.size());
  rec.NumOfChannels = static_cast<std::uint16_t>(c.channels_size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& ch = c.channels(static_cast<int>(i));
    rec.Mode[i] = static_cast<std::uint8_t>(ch.mode());
    rec.Channels[i].BaudRate = ch.baudrate();
    rec.Channels[i].ChannelIndex = static_cast<std::uint8_t>(ch.channelid());
  }
}

}  // namespace relvane::gateway::service::rs485::impl
