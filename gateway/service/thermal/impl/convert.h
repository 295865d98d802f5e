#pragma once

#include "proto/command/event/data/event.h"
#include "proto/command/event/data/thermal.h"
#include "service/thermal/thermal.pb.h"
#include "util/err/error.h"

// Thermal-camera settings and temperature log entries between device records
// and API messages. Numbers pass through unscaled in both directions.
namespace relvane::gateway::service::thermal::impl {

namespace data = proto::command::event::data;

// A configuration to write needs the camera and its region; the refusal's
// text is "Config should not be null" for a missing configuration.
util::err::Status validateThermalConfig(const qnex::thermal::ThermalConfig* config);

qnex::thermal::ThermalConfig convertToThermalConfig(const data::VL2FaceConfigExt& face,
                                                    const data::VL2ThermalCameraConfig& camera);

struct ThermalRecords {
  data::VL2FaceConfigExt Face;
  data::VL2ThermalCameraConfig Camera;
};
// New records: nothing of the device's settings is kept. A value that its
// field cannot hold whole fails.
util::err::Result<ThermalRecords> convertToVL2ThermalConfig(const qnex::thermal::ThermalConfig& config);

qnex::thermal::TemperatureLog convertToTempEvent(const data::VL2TemperatureEvent& event);

}  // namespace relvane::gateway::service::thermal::impl
