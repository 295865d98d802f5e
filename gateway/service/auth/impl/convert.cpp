/*
 * Turns an authentication configuration message into the two fixed-layout device records and back.
 * Both directions split the work in two: one template handles the fields that the records have in
 * common, another handles the schedules, whose array index is the mode itself. On the way to a
 * record, failures go into one Checked that the helpers share, and its Finish gives the result at
 * the end, so a helper can carry on after a bad value. The way back checks nothing and builds a
 * fresh message. Validation is a separate step that the conversions do not call.
 */
#include "gateway/service/auth/impl/convert.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "gateway/service/checked.h"
#include "gateway/service/convert/operator.h"
#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::gateway::service::auth::impl {

namespace data = proto::command::config::data;

namespace {

// The record keeps its switches as numbers. ReadCommon tests for exactly 1, so these two values
// survive a round trip.
std::uint8_t Flag(bool v) { return v ? 1 : 0; }

// The fields both forms share, by name.
template <typename Rec>
void FillCommon(Checked& in, const qnex::auth::AuthConfig& c, Rec& rec) {
  rec.UseGlobalAPB = Flag(c.useglobalapb());
  in.Set(rec.GlobalAPBFailAction, "globalAPBFailAction", c.globalapbfailaction());
  rec.UseGroupMatching = Flag(c.usegroupmatching());
  rec.UsePrivateAuth = Flag(c.useprivateauth());
  in.Set(rec.FaceDetectionLevel, "faceDetectionLevel", c.facedetectionlevel());
  rec.UseServerMatching = Flag(c.useservermatching());
  rec.UseFullAccess = Flag(c.usefullaccess());
  in.Set(rec.MatchTimeout, "matchTimeout", c.matchtimeout());
  in.Set(rec.AuthTimeout, "authTimeout", c.authtimeout());
  // The list is measured against the record's own array, and the same n becomes the stored count
  // and the bound of the copy below, so the two cannot disagree.
  const auto n = in.Count("operators", c.operators(), rec.Operators.size());
  in.Set(rec.NumOperators, "operators", n);
  if (n != 0) {
    if (auto ops = convert::convertToVL2Operators(c.operators())) {
      for (std::size_t i = 0; i < n; ++i) rec.Operators[i] = (*ops)[i];
    } else {
      // The count is already in the record at this point, but the failure is noted in the shared
      // Checked, which settles the outcome in Finish.
      in.Check(util::err::Fail(ops.error()));
    }
  }
}

// The two named modes that stand for no mode: no record has a slot for them,
// and a schedule naming one is skipped.
bool NamesNoSlot(qnex::auth::AuthMode mode) {
  return mode == qnex::auth::AUTH_MODE_NONE || mode == qnex::auth::AUTH_MODE_PROHIBITED;
}

// Schedules of the modes in [first, slots.size()). Any other mode that no
// record has a slot for is refused, and so are two different schedules for
// one mode: the slot would keep only one of them.
template <std::size_t N>
void FillSchedules(Checked& in, const qnex::auth::AuthConfig& c, std::array<std::uint32_t, N>& slots,
                   std::size_t first) {
  // Holds pointers into c, which outlives this call. Schedules outside this record's range are
  // collected too, so the duplicate test below sees the whole request.
  std::vector<const qnex::auth::AuthSchedule*> named;
  for (const auto& s : c.authschedules()) {
    if (NamesNoSlot(s.mode())) continue;
    named.push_back(&s);
    // The mode becomes an array index, and a protobuf enum can carry numbers outside its named
    // values. A negative one has no index, so it is noted and the loop moves on.
    auto mode = Narrow<std::size_t>("mode", s.mode());
    if (!mode) {
      in.Check(util::err::Fail(mode.error()));
      continue;
    }
    in.Check(AtMost("mode", *mode, data::kNumExtAuthModes - 1));
    // A valid mode of the other record is passed over without a failure. With modes 3 and 20, the
    // plain record stores only slot 3 and the extended one only slot 20.
    if (*mode >= first && *mode < N) slots[*mode] = s.scheduleid();
  }
  // Repeating a mode with the same schedule id counts as agreement; mode 3 with schedule 5 and
  // again with schedule 6 does not.
  in.Check(NamedOnce(
      "Auth mode", named, [](const auto* s) { return std::to_underlying(s->mode()); },
      [](const auto* a, const auto* b) { return a->scheduleid() == b->scheduleid(); }));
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
  // NumOperators tells how much of the fixed array is in use; the remaining entries are not
  // operators.
  for (const auto& op : util::record::Used(rec.Operators, rec.NumOperators))
    *c.add_operators() = convert::convertFromVL2Operator(op);
}

template <std::size_t N>
void ReadSchedules(const std::array<std::uint32_t, N>& slots, std::size_t first, qnex::auth::AuthConfig& c) {
  for (std::size_t mode = first; mode < N; ++mode) {
    // Zero marks a slot without a schedule. Slots 0, 5, 0 read from mode 0 give a single schedule:
    // mode 1 with id 5. A schedule sent with id 0 therefore does not come back.
    if (slots[mode] == 0) continue;
    auto* s = c.add_authschedules();
    s->set_mode(static_cast<qnex::auth::AuthMode>(mode));
    s->set_scheduleid(slots[mode]);
  }
}

}  // namespace

// The tests run from cheap to detailed, with null first because the others read through the
// pointer. An empty operator list passes.
util::err::Status validateAuthConfig(const qnex::auth::AuthConfig* config) {
  util::err::Status st;
  if (config == nullptr) {
    st = util::err::Fail("Auth config should not be null");
  } else if (static_cast<std::size_t>(config->operators_size()) > kMaxOperators) {
    st = util::err::Fail(util::err::Errorf("Too many operators: {} > {}", config->operators_size(), kMaxOperators));
  } else {
    for (const auto& op : config->operators()) {
      // The assignment keeps the failing status in st after the loop ends, so the first bad id is
      // the one logged and returned.
      if (st = convert::validateOperatorID(op.userid()); !st) break;
    }
  }
  if (!st) util::log::Error(st.error().Text());
  return st;
}

util::err::Result<data::VL2AuthConfig> convertToVL2AuthConfig(const qnex::auth::AuthConfig& c) {
  data::VL2AuthConfig rec;
  Checked in;
  FillCommon(in, c, rec);
  FillSchedules(in, c, rec.AuthSchedules, 0);
  return std::move(in).Finish(rec);
}

util::err::Result<data::VL2AuthConfigEx> convertToVL2AuthConfigEx(const qnex::auth::AuthConfig& c) {
  data::VL2AuthConfigEx rec;
  Checked in;
  FillCommon(in, c, rec);
  // Starting at kNumAuthModes leaves the lower slots untouched, since those modes belong to the
  // plain record.
  FillSchedules(in, c, rec.ExtAuthSchedules, data::kNumAuthModes);
  return std::move(in).Finish(rec);
}

// The common fields go into both records, while each schedule lands in just one. Either failure
// rejects the pair, and the plain record's failure is reported first.
util::err::Result<AuthRecords> convertToVL2AuthRecords(const qnex::auth::AuthConfig& c) {
  auto plain = convertToVL2AuthConfig(c);
  if (!plain) return util::err::Fail(plain.error());
  auto ext = convertToVL2AuthConfigEx(c);
  if (!ext) return util::err::Fail(ext.error());
  return AuthRecords{.Plain = *plain, .Ext = *ext};
}

qnex::auth::AuthConfig convertFromVL2AuthConfig(const data::VL2AuthConfig& rec) {
  qnex::auth::AuthConfig c;
  ReadSchedules(rec.AuthSchedules, 0, c);
  ReadCommon(rec, c);
  return c;
}

qnex::auth::AuthConfig convertFromVL2AuthConfigEx(const data::VL2AuthConfigEx& rec) {
  qnex::auth::AuthConfig c;
  // The lower slots are skipped here as well, even if the device filled them, which mirrors what
  // the conversion to this record writes.
  ReadSchedules(rec.ExtAuthSchedules, data::kNumAuthModes, c);
  ReadCommon(rec, c);
  return c;
}

}  // namespace relvane::gateway::service::auth::impl
