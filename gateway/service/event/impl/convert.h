#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/event/data/event.h"
#include "service/event/event.pb.h"
#include "util/err/error.h"

// Device event records to API messages and back. ConvertToEventLog and
// ConvertToEventLogWithTemperature are also what the link to a master
// gateway relays real-time events with.
namespace relvane::gateway::service::event::impl {

namespace data = proto::command::event::data;
using ImageFilters = google::protobuf::RepeatedPtrField<qnex::event::ImageFilter>;

// The API form of a log record (temperature 0).
qnex::event::EventLog ConvertToEventLog(const data::VL2Event& event);
// The same with the temperature a real-time event carried.
qnex::event::EventLog ConvertToEventLogWithTemperature(const data::VL2EventWithTemperature& event);
// The same into a message the caller reuses; every field is set.
void FillEventLog(const data::VL2Event& event, std::uint32_t temperature, qnex::event::EventLog* out);

// A user ID, event code or key that its field cannot hold whole fails. An
// empty user ID sets no user condition; any other is sent exactly (one that
// is only white space fails: it names no user, and must not read as none).
util::err::Result<data::VL2EventFilter> ConvertToVL2EventFilter(const qnex::event::EventFilter& filter);

qnex::event::ImageLog convertToImageEvent(const data::VL2ImageEvent& event);

// More than 32 filters: "Too many event filters: <n> > 32" (also logged).
util::err::Status validateImageFilter(const ImageFilters& filters);

// A new event configuration holding exactly these filters; more than 32, or
// an event code beyond 16 bits, fail.
util::err::Result<data::VL2EventConfig> ConvertToVL2EventConfig(const ImageFilters& filters);
// The filters a device's event configuration holds (at most 32, whatever
// its count says).
void ConvertToImageFilters(const data::VL2EventConfig& config, ImageFilters* out);

}  // namespace relvane::gateway::service::event::impl
