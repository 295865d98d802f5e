/*
 * Translates event records, image events and image filters between the device's records and the
 * protobuf messages of the API. Records read from a device are copied field by field, and
 * FillEventLog is the common core of both ConvertToEventLog forms. Values going towards a device
 * pass through a Checked object, which is asked for its verdict once, in Finish: the caller gets
 * either the complete record or an error. Image filters travel both ways, and their event code is
 * shifted by one byte in each direction.
 */
#include "gateway/service/event/impl/convert.h"

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/convert/log_entry.h"
#include "util/conv/text.h"
#include "util/log/log.h"

namespace relvane::gateway::service::event::impl {

void FillEventLog(const data::VL2Event& e, std::uint32_t temperature, qnex::event::EventLog* out) {
  out->Clear();
  const auto split = data::SplitCode(e.Code);
  const std::uint32_t entity = data::GetUID(e);
  auto card = data::GetCardData(e);
  out->set_id(e.ID);
  out->set_timestamp(e.Timestamp);
  out->set_deviceid(e.DeviceID);
  out->set_entityid(entity);
  out->set_eventcode(split.Main);
  out->set_subcode(split.Sub);
  out->set_tnakey(static_cast<qnex::tna::Key>(e.TNAKey));
  out->set_hasimage((e.Flag & data::kEventFlagImage) != 0);
  out->set_changedondevice(e.TNAKey == 1);
  out->set_temperature(temperature);
  // A user's identifier only where the entity is neither a number nor a card.
  if (entity == 0 && card.empty()) out->set_userid(util::conv::TrimBufToString(util::conv::ByteSpan(e.EntityID)));
  // The length is passed explicitly, so zero bytes inside the card data are kept.
  if (!card.empty()) out->set_carddata(card.data(), card.size());
  // Calling mutable_inputinfo() creates the submessage, so it happens only when the record carries
  // such data; otherwise has_inputinfo() stays false for the client. The two zone blocks below
  // follow the same rule.
  if (auto in = data::GetInputInfo(e)) {
    auto* m = out->mutable_inputinfo();
    m->set_iodeviceid(in->IODeviceID);
    m->set_port(in->Port);
    m->set_value(static_cast<qnex::event::PortValue>(in->Value));
  }
  if (auto z = data::GetAlarmZoneInfo(e)) {
    auto* m = out->mutable_alarmzoneinfo();
    m->set_zoneid(z->ZoneID);
    m->set_doorid(z->DoorID);
    m->set_iodeviceid(z->IODeviceID);
    m->set_port(z->Port);
  }
  if (auto z = data::GetInterlockZoneInfo(e)) {
    auto* m = out->mutable_interlockzoneinfo();
    m->set_zoneid(z->ZoneID);
    // A door ID of 0 is an unused slot: {5, 0, 9, 0} gives the message doors 5 and 9.
    for (auto door : z->DoorIDs) {
      if (door != 0) m->add_doorids(door);
    }
  }
}

qnex::event::EventLog ConvertToEventLog(const data::VL2Event& event) {
  qnex::event::EventLog out;
  FillEventLog(event, 0, &out);
  return out;
}

qnex::event::EventLog ConvertToEventLogWithTemperature(const data::VL2EventWithTemperature& event) {
  qnex::event::EventLog out;
  FillEventLog(event.Event, event.Temperature, &out);
  return out;
}

util::err::Result<data::VL2EventFilter> ConvertToVL2EventFilter(const qnex::event::EventFilter& f) {
  data::VL2EventFilter out;
  Checked in;
  // No user id is no user condition; any other names one user exactly
  // (a blank one is refused, never read as no condition).
  if (!f.userid().empty()) in.SetID(out.UserID, "User ID", f.userid());
  out.Start = f.starttime();
  out.End = f.endtime();
  in.Set(out.Code, "eventCode", f.eventcode());
  in.Set(out.TNAKey, "TNAKey", f.tnakey());
  return std::move(in).Finish(out);
}

qnex::event::ImageLog convertToImageEvent(const data::VL2ImageEvent& e) {
  qnex::event::ImageLog out;
  convert::FillLogEntry(e, &out);
  out.set_jpgimage(e.Image.data(), e.Image.size());
  return out;
}

util::err::Status validateImageFilter(const ImageFilters& filters) {
  constexpr std::size_t kMax = data::VL2EventConfig::kMaxImageEventFilter;
  if (static_cast<std::size_t>(filters.size()) > kMax) {
    auto e = util::err::Errorf("Too many event filters: {} > {}", filters.size(), kMax);
    util::log::Error(e.Text());
    return std::unexpected(e);
  }
  return {};
}

util::err::Result<data::VL2EventConfig> ConvertToVL2EventConfig(const ImageFilters& filters) {
  data::VL2EventConfig out;
  Checked in;
  // The loop below indexes ImageEventFilter up to n, so n must not exceed the number of slots
  // passed here as the limit.
  const auto n = in.Count("event filters", filters, out.ImageEventFilter.size());
  in.Set(out.NumImageEventFilter, "event filters", n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = At(filters, i);
    // A filter names a main event: the upper byte of a 16-bit event code (its
    // sub code, the lower byte, is no part of the filter).
    in.Check(AtMost("eventCode", f.eventcode(), 0xFFFF));
    // The bound of 0xFFFF makes the shifted value fit one byte: 0x1234 is stored as 0x12, and so
    // is 0x1200.
    in.Set(out.ImageEventFilter[i].MainEventCode, "eventCode", f.eventcode() >> 8);
    out.ImageEventFilter[i].ScheduleID = f.scheduleid();
  }
  return std::move(in).Finish(out);
}

void ConvertToImageFilters(const data::VL2EventConfig& config, ImageFilters* out) {
  for (const auto& f : util::record::Used(config.ImageEventFilter, config.NumImageEventFilter)) {
    auto* m = out->Add();
    // Widened before the shift and put back in the upper byte, so 0x12 reads as 0x1200. A filter
    // sent as 0x1234 therefore comes back without its sub code.
    m->set_eventcode(std::uint32_t{f.MainEventCode} << 8);
    m->set_scheduleid(f.ScheduleID);
  }
}

}  // namespace relvane::gateway::service::event::impl
