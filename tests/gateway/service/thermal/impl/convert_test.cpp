/*
 * Checks the conversion of thermal settings between the API message and a pair of device records,
 * one for the face settings and one for the camera. Full() builds a valid message; tests convert
 * it, read the records back, or change one field to provoke a refusal. The conversion to records
 * can fail and returns an error text, while the way back returns a message directly. Validation
 * takes a pointer and asks for the camera part and its ROI. Temperature log entries are converted
 * one way, with their event code split into a main code and a sub code.
 */
#include "gateway/service/thermal/impl/convert.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace relvane::gateway::service::thermal::impl {
namespace {

// Values sit where a wrong width or sign would show: 65535 is the most the low threshold takes,
// 244 needs the eighth bit of its byte, and -10 needs a signed one. The four ROI numbers differ,
// so swapped members can be told apart.
qnex::thermal::ThermalConfig Full() {
  qnex::thermal::ThermalConfig c;
  c.set_checkmode(qnex::thermal::HARD);
  c.set_checkorder(qnex::thermal::BEFORE_AUTH);
  c.set_temperatureformat(qnex::thermal::CELSIUS);
  c.set_temperaturethresholdhigh(3800);
  c.set_temperaturethresholdlow(65535);
  c.set_audittemperature(true);
  c.set_userejectsound(true);
  c.set_useoverlapthermal(false);
  c.set_usedynamicroi(true);
  c.set_maskcheckmode(qnex::thermal::SOFT);
  c.set_maskdetectionlevel(qnex::thermal::HIGH);
  auto* cam = c.mutable_camera();
  cam->set_distance(244);
  cam->set_emissionrate(95);
  cam->set_usebodycompensation(true);
  cam->set_compensationtemperature(-10);
  auto* roi = cam->mutable_roi();
  roi->set_x(1), roi->set_y(2), roi->set_width(3), roi->set_height(4);
  return c;
}

TEST(ThermalConversion, MessageToRecordsAndBack) {
  auto r = *convertToVL2ThermalConfig(Full());
  EXPECT_EQ(r.Face.ThermalCheckMode, 1);
  EXPECT_EQ(r.Face.FaceCheckOrder, 1);
  EXPECT_EQ(r.Face.ThermalFormat, 1);
  EXPECT_EQ(r.Face.ThermalThresholdHigh, 3800);
  EXPECT_EQ(r.Face.ThermalThresholdLow, 65535);
  EXPECT_EQ(r.Face.AuditTemperature, 1);
  EXPECT_EQ(r.Face.UseOverlapThermal, 0);
  EXPECT_EQ(r.Face.MaskCheckMode, 2);
  EXPECT_EQ(r.Face.MaskDetectionLevel, 2);
  EXPECT_EQ(r.Camera.Distance, 244);
  EXPECT_EQ(r.Camera.ROI.Width, 3);
  // The signed byte is compared by its bit pattern: 256 - 10 = 246, which is 0xF6.
  EXPECT_EQ(static_cast<std::uint8_t>(r.Camera.CompensationTemperature), 0xF6);
  auto back = convertToThermalConfig(r.Face, r.Camera);
  EXPECT_EQ(back.temperaturethresholdhigh(), 3800u);
  EXPECT_EQ(back.camera().compensationtemperature(), -10);
  EXPECT_EQ(back.maskdetectionlevel(), qnex::thermal::HIGH);
  EXPECT_TRUE(back.usedynamicroi());

  // What a field cannot hold is refused, not cut.
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing; its parameter type
    // also settles what their auto& stands for.
    void (*set)(qnex::thermal::ThermalConfig&);
    std::string error;
  };
  // Cut to 16 bits, the width 0x10003 would become 3, the very width Full() sets, so a silent cut
  // would look like a correct result. Likewise a distance of 256 would turn into 0.
  for (const auto& [set, error] : std::initializer_list<Case>{
           {[](auto& c) { c.mutable_camera()->set_compensationtemperature(300); },
            "Too large compensationTemperature: 300 > 127"},
           {[](auto& c) { c.mutable_camera()->set_compensationtemperature(-129); },
            "Too small compensationTemperature: -129 < -128"},
           {[](auto& c) { c.set_temperaturethresholdlow(70000); }, "Too large temperatureThresholdLow: 70000 > 65535"},
           {[](auto& c) { c.mutable_camera()->mutable_roi()->set_width(0x10003); }, "Too large ROI.width: 65539 > 65535"},
           {[](auto& c) { c.mutable_camera()->set_distance(256); }, "Too large distance: 256 > 255"},
       }) {
    auto c = Full();
    set(c);
    auto recs = convertToVL2ThermalConfig(c);
    // The error is read on the next line, so a conversion that succeeds has to end the test here.
    ASSERT_FALSE(recs.has_value()) << error;
    EXPECT_EQ(recs.error().Text(), error);
  }
}

TEST(ThermalConversion, RecordFlagsAndZeroCamera) {
  data::VL2FaceConfigExt f;
  f.AuditTemperature = 2;
  f.UseRejectSound = 1;
  data::VL2ThermalCameraConfig cam;
  // Read as signed, 0xCE is 206 - 256 = -50, the value expected from the message below.
  cam.CompensationTemperature = static_cast<std::int8_t>(0xCE);
  cam.UseBodyCompensation = 2;
  auto m = convertToThermalConfig(f, cam);
  EXPECT_FALSE(m.audittemperature()) << "only 1 is on";
  EXPECT_TRUE(m.userejectsound());
  EXPECT_FALSE(m.camera().usebodycompensation());
  EXPECT_EQ(m.camera().compensationtemperature(), -50);
  // Zero records still yield a camera and an ROI, the two parts validateThermalConfig asks for.
  auto zero = convertToThermalConfig({}, {});
  ASSERT_TRUE(zero.has_camera());
  ASSERT_TRUE(zero.camera().has_roi());
  EXPECT_EQ(zero.camera().roi().width(), 0u);
}

TEST(ThermalConversion, Validation) {
  EXPECT_EQ(validateThermalConfig(nullptr).error().Text(), "Config should not be null");
  auto c = Full();
  EXPECT_TRUE(validateThermalConfig(&c));
  // The inner part is removed first. Once the camera is gone as well, the error names the camera,
  // so that check comes before the one for its ROI.
  c.mutable_camera()->clear_roi();
  EXPECT_EQ(validateThermalConfig(&c).error().Text(), "Camera ROI should not be null");
  c.clear_camera();
  EXPECT_EQ(validateThermalConfig(&c).error().Text(), "Camera config should not be null");
}

TEST(ThermalConversion, TemperatureLogEntries) {
  struct Case {
    std::uint16_t code;
    std::uint32_t eventCode, subCode;
  };
  // The split is no plain mask of the low byte: 0x3202 stays whole with sub code 0, while its
  // neighbour 0x3203 becomes 0x3200 and 3.
  for (auto c : {Case{0x3202, 0x3202, 0}, Case{0x3203, 0x3200, 3}}) {
    data::VL2TemperatureEvent e{.ID = 4, .Timestamp = 5, .DeviceID = 6, .Code = static_cast<data::EventCode>(c.code),
                                .Temperature = 3650};
    e.UserID.SetText("t1");
    auto m = convertToTempEvent(e);
    EXPECT_EQ(m.eventcode(), c.eventCode);
    EXPECT_EQ(m.subcode(), c.subCode);
    EXPECT_EQ(m.temperature(), 3650u);
    EXPECT_EQ(m.userid(), "t1");
    EXPECT_EQ(m.id(), 4u);
  }
}

}  // namespace
}  // namespace relvane::gateway::service::thermal::impl
