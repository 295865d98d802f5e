#include "gateway/service/thermal/impl/convert.h"

#include "gateway/service/event/impl/log_entry.h"
#include "util/log/log.h"

namespace relvane::gateway::service::thermal::impl {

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

ThermalRecords convertToVL2ThermalConfig(const qnex::thermal::ThermalConfig& in) {
  ThermalRecords out;
  auto& f = out.Face;
  f.ThermalCheckMode = static_cast<std::uint8_t>(in.checkmode());
  f.ThermalFormat = static_cast<std::uint8_t>(in.temperatureformat());
  f.FaceCheckOrder = static_cast<std::uint8_t>(in.checkorder());
  f.MaskCheckMode = static_cast<std::uint8_t>(in.maskcheckmode());
  f.MaskDetectionLevel = static_cast<std::uint8_t>(in.maskdetectionlevel());
  f.ThermalThresholdLow = static_cast<std::uint16_t>(in.temperaturethresholdlow());
  f.ThermalThresholdHigh = static_cast<std::uint16_t>(in.temperaturethresholdhigh());
  f.AuditTemperature = in.audittemperature() ? 1 : 0;
  f.UseRejectSound = in.userejectsound() ? 1 : 0;
  f.UseOverlapThermal = in.useoverlapthermal() ? 1 : 0;
  f.UseDynamicROI = in.usedynamicroi() ? 1 : 0;
  auto& c = out.Camera;
  const auto& cam = in.camera();
  c.Distance = static_cast<std::uint8_t>(cam.distance());
  c.EmissionRate = static_cast<std::uint8_t>(cam.emissionrate());
  c.ROI.X = static_cast<std::uint16_t>(cam.roi().x());
  c.ROI.Y = static_cast<std::uint16_t>(cam.roi().y());
  c.ROI.Width = static_cast<std::uint16_t>(cam.roi().width());
  c.ROI.Height = static_cast<std::uint16_t>(cam.roi().height());
  c.UseBodyCompensation = cam.usebodycompensation() ? 1 : 0;
  c.CompensationTemperature = static_cast<std::int8_t>(cam.compensationtemperature());
  return out;
}

qnex::thermal::TemperatureLog convertToTempEvent(const data::VL2TemperatureEvent& e) {
  qnex::thermal::TemperatureLog out;
  event::impl::FillLogEntry(e, &out);
  out.set_temperature(e.Temperature);
  return out;
}

}  // namespace relvane::gateway::service::thermal::impl
