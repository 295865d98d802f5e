/*
 * Translates thermal settings between two device records (face and camera) and one API message,
 * and turns temperature events into log entries. Writing needs an order: validateThermalConfig
 * first proves that the camera and its region are present, then convertToVL2ThermalConfig builds
 * both records. One Checked object gathers the range checks for both, so a bad value in either
 * record fails the whole conversion. Reading does no checks and copies the device's numbers as
 * they are.
 */
#include "gateway/service/thermal/impl/convert.h"

#include "gateway/service/checked.h"
#include "gateway/service/convert/log_entry.h"
#include "util/log/log.h"

namespace relvane::gateway::service::thermal::impl {

// The tests run from the outside in, so the text names the outermost missing part, and the camera
// is looked into only once it is known to exist. Only presence is tested: a region whose four
// fields are all 0 passes.
util::err::Status validateThermalConfig(const qnex::thermal::ThermalConfig* config) {
  const char* text = nullptr;
  if (!config) {
    text = "Config should not be null";
  } else if (!config->has_camera()) {
    text = "Camera config should not be null";
  } else if (!config->camera().has_roi()) {
    text = "Camera ROI should not be null";
  }
  if (!text) return {};
  util::log::Error(text);
  return util::err::Fail(text);
}

qnex::thermal::ThermalConfig convertToThermalConfig(const data::VL2FaceConfigExt& f,
                                                    const data::VL2ThermalCameraConfig& c) {
  qnex::thermal::ThermalConfig out;
  out.set_checkmode(static_cast<qnex::thermal::CheckMode>(f.ThermalCheckMode));
  out.set_checkorder(static_cast<qnex::thermal::CheckOrder>(f.FaceCheckOrder));
  out.set_temperatureformat(static_cast<qnex::thermal::TemperatureFormat>(f.ThermalFormat));
  out.set_maskcheckmode(static_cast<qnex::thermal::CheckMode>(f.MaskCheckMode));
  out.set_maskdetectionlevel(static_cast<qnex::thermal::MaskDetectionLevel>(f.MaskDetectionLevel));
  out.set_temperaturethresholdlow(f.ThermalThresholdLow);
  out.set_temperaturethresholdhigh(f.ThermalThresholdHigh);
  // A flag byte is true only when it is exactly 1. A device byte of 2 reads as false, and writing
  // that message back stores 0.
  out.set_audittemperature(f.AuditTemperature == 1);
  out.set_userejectsound(f.UseRejectSound == 1);
  out.set_useoverlapthermal(f.UseOverlapThermal == 1);
  out.set_usedynamicroi(f.UseDynamicROI == 1);
  auto* cam = out.mutable_camera();
  cam->set_distance(c.Distance);
  cam->set_emissionrate(c.EmissionRate);
  auto* roi = cam->mutable_roi();
  roi->set_x(c.ROI.X);
  roi->set_y(c.ROI.Y);
  roi->set_width(c.ROI.Width);
  roi->set_height(c.ROI.Height);
  cam->set_usebodycompensation(c.UseBodyCompensation == 1);
  cam->set_compensationtemperature(c.CompensationTemperature);
  return out;
}

// Every field is taken from the message, so a setting the caller left out is written as its
// default. Change one setting by sending the full configuration back.
util::err::Result<ThermalRecords> convertToVL2ThermalConfig(const qnex::thermal::ThermalConfig& config) {
  ThermalRecords out;
  Checked in;
  auto& f = out.Face;
  in.Set(f.ThermalCheckMode, "checkMode", config.checkmode());
  in.Set(f.ThermalFormat, "temperatureFormat", config.temperatureformat());
  in.Set(f.FaceCheckOrder, "checkOrder", config.checkorder());
  in.Set(f.MaskCheckMode, "maskCheckMode", config.maskcheckmode());
  in.Set(f.MaskDetectionLevel, "maskDetectionLevel", config.maskdetectionlevel());
  in.Set(f.ThermalThresholdLow, "temperatureThresholdLow", config.temperaturethresholdlow());
  in.Set(f.ThermalThresholdHigh, "temperatureThresholdHigh", config.temperaturethresholdhigh());
  f.AuditTemperature = config.audittemperature() ? 1 : 0;
  f.UseRejectSound = config.userejectsound() ? 1 : 0;
  f.UseOverlapThermal = config.useoverlapthermal() ? 1 : 0;
  f.UseDynamicROI = config.usedynamicroi() ? 1 : 0;
  auto& c = out.Camera;
  // An absent camera would read here as a default message full of zeros, which is why validation
  // has to come first.
  const auto& cam = config.camera();
  in.Set(c.Distance, "distance", cam.distance());
  in.Set(c.EmissionRate, "emissionRate", cam.emissionrate());
  in.Set(c.ROI.X, "ROI.x", cam.roi().x());
  in.Set(c.ROI.Y, "ROI.y", cam.roi().y());
  in.Set(c.ROI.Width, "ROI.width", cam.roi().width());
  in.Set(c.ROI.Height, "ROI.height", cam.roi().height());
  c.UseBodyCompensation = cam.usebodycompensation() ? 1 : 0;
  in.Set(c.CompensationTemperature, "compensationTemperature", cam.compensationtemperature());
  // Finish must follow the last Set, since it turns the gathered checks into either the records or
  // the failure.
  return std::move(in).Finish(out);
}

qnex::thermal::TemperatureLog convertToTempEvent(const data::VL2TemperatureEvent& e) {
  qnex::thermal::TemperatureLog out;
  convert::FillLogEntry(e, &out);
  out.set_temperature(e.Temperature);
  return out;
}

}  // namespace relvane::gateway::service::thermal::impl
