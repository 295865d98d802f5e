#include "gateway/service/auth/impl/convert.h"

#include <algorithm>

#include "gateway/service/auth/impl/convert_operator.h"
#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::gateway::service::auth::impl {

namespace data = proto::command::config::data;

namespace {

std::uint8_t Flag(bool v) { return v ? 1 : 0; }

// The fields both forms share, by name.
template <typename Rec>
void FillCommon(const qnex::auth::AuthConfig& c, Rec& rec) {
  rec.UseGlobalAPB = Flag(c.useglobalapb());
  rec.GlobalAPBFailAction = static_cast<std::uint8_t>(c.globalapbfailaction());
  rec.UseGroupMatching = Flag(c.usegroupmatching());
  rec.UsePrivateAuth = Flag(c.useprivateauth());
  rec.FaceDetectionLevel = static_cast<std::uint8_t>(c.facedetectionlevel());
  rec.UseServerMatching = Flag(c.useservermatching());
  rec.UseFullAccess = Flag(c.usefullaccess());
  rec.MatchTimeout = static_cast<std::uint8_t>(c.matchtimeout());
  rec.AuthTimeout = static_cast<std::uint8_t>(c.authtimeout());
  // Validation holds the list to the record's capacity.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(c.operators_size()), rec.Operators.size());
  rec.NumOperators = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) rec.Operators[i] = convertToVL2Operator(c.operators(static_cast<int>(i)));
}

// Schedules of the modes in [first, slots.size()), later entries winning.
template <std::size_t N>
void FillSchedules(const qnex::auth::AuthConfig& c, std::array<std::uint32_t, N>& slots, int first) {
  for (const auto& s : c.authschedules()) {
    const int mode = s.mode();
    if (mode < first || mode >= static_cast<int>(N)) continue;
    slots[static_cast<std::size_t>(mode)] = s.scheduleid();
  }
}

template <typename Rec>
void ReadCommon(const Rec& rec, qnex::auth::AuthConfig& c) {
  c.set_useglobalapb(rec.UseGlobalAPB == 1);
  c.set_globalapbfailaction(static_cast<qnex::auth::GlobalAPBFailActionType>(rec.GlobalAPBFailAction));
  c.set_usegroupmatching(rec.UseGroupMatching == 1);
  c.set_useprivateauth(rec.UsePrivateAuth == 1);
  c.set_facedetectionlevel(static_cast<qnex::auth::FaceDetectionLevel>(rec.FaceDetectionLevel));
  c.set_useservermatching(rec.UseServerMatching == 1);
  c.set_usefullaccess(rec.UseFullAccess == 1);
  c.set_matchtimeout(rec.MatchTimeout);
  c.set_authtimeout(rec.AuthTimeout);
  for (const auto& op : util::record::Used(rec.Operators, rec.NumOperators))
    *c.add_operators() = convertFromVL2Operator(op);
}

template <std::size_t N>
void ReadSchedules(const std::array<std::uint32_t, N>& slots, std::size_t first, qnex::auth::AuthConfig& c) {
  for (std::size_t mode = first; mode < N; ++mode) {
    if (slots[mode] == 0) continue;
    auto* s = c.add_authschedules();
    s->set_mode(static_cast<qnex::auth::AuthMode>(mode));
    s->set_scheduleid(slots[mode]);
  }
}

}  // namespace

util::err::Status validateAuthConfig(const qnex::auth::AuthConfig* config) {
  util::err::Status st;
  if (config == nullptr) {
    st = util::err::Fail("Auth config should not be null");
  } else if (static_cast<std::size_t>(config->operators_size()) > kMaxOperators) {
    st = util::err::Fail(util::err::Errorf("Too many operators: {} > {}", config->operators_size(), kMaxOperators));
  } else {
    for (const auto& op : config->operators()) {
      if (st = validateOperatorID(op.userid()); !st) break;
    }
  }
  if (!st) util::log::Error(st.error().Text());
  return st;
}

data::VL2AuthConfig convertToVL2AuthConfig(const qnex::auth::AuthConfig& c) {
  data::VL2AuthConfig rec;
  FillCommon(c, rec);
  FillSchedules(c, rec.AuthSchedules, 0);
  return rec;
}

data::VL2AuthConfigEx convertToVL2AuthConfigEx(const qnex::auth::AuthConfig& c) {
  data::VL2AuthConfigEx rec;
  FillCommon(c, rec);
  FillSchedules(c, rec.ExtAuthSchedules, static_cast<int>(data::kNumAuthModes));
  return rec;
}

qnex::auth::AuthConfig convertFromVL2AuthConfig(const data::VL2AuthConfig& rec) {
  qnex::auth::AuthConfig c;
  ReadSchedules(rec.AuthSchedules, 0, c);
  ReadCommon(rec, c);
  return c;
}

qnex::auth::AuthConfig convertFromVL2AuthConfigEx(const data::VL2AuthConfigEx& rec) {
  qnex::auth::AuthConfig c;
  ReadSchedules(rec.ExtAuthSchedules, data::kNumAuthModes, c);
  ReadCommon(rec, c);
  return c;
}

}  // namespace relvane::gateway::service::auth::impl
