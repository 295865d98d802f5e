#pragma once

// Every described device record, for tests that walk all of them (the fuzz
// target). Each record header ends with its own list; a new header adds one
// include and its list here (RecordLists.EveryRecordHeaderIsJoined fails
// until it does).

#include "proto/command/access/data/access.h"
#include "proto/command/card/data/card.h"
#include "proto/command/config/data/credential.h"
#include "proto/command/config/data/records.h"
#include "proto/command/config/data/settings.h"
#include "proto/command/config/data/status.h"
#include "proto/command/config/data/trigger_action.h"
#include "proto/command/config/data/voip.h"
#include "proto/command/config/data/wiegand.h"
#include "proto/command/connectionless/connectionless.h"
#include "proto/command/door/data/door.h"
#include "proto/command/event/data/event.h"
#include "proto/command/event/data/thermal.h"
#include "proto/command/event/data/tna.h"
#include "proto/command/face/data/face.h"
#include "proto/command/finger/data/finger.h"
#include "proto/command/lift/data/lift.h"
#include "proto/command/maintenance/data/capability.h"
#include "proto/command/maintenance/data/resource.h"
#include "proto/command/schedule/data/schedule.h"
#include "proto/command/user/data/user.h"
#include "proto/command/zone/data/blob.h"
#include "proto/command/zone/data/zone.h"
#include "proto/packet/handshake.h"
#include "proto/packet/header.h"
#include "util/record/record.h"

namespace relvane::test {

using AllRecords = util::record::Concat<
    proto::packet::HeaderRecords, proto::packet::HandshakeRecords, proto::command::maintenance::data::CapabilityRecords,
    proto::command::maintenance::data::ResourceRecords, proto::command::connectionless::UdpRecords,
    proto::command::config::data::ConfigRecords, proto::command::config::data::TriggerActionRecords,
    proto::command::config::data::WiegandRecords, proto::command::config::data::VoipRecords,
    proto::command::event::data::EventRecords, proto::command::event::data::TNARecords,
    proto::command::event::data::ThermalRecords, proto::command::config::data::SettingsRecords,
    proto::command::card::data::CardRecords, proto::command::config::data::CredentialConfigRecords,
    proto::command::finger::data::FingerRecords, proto::command::face::data::FaceRecords,
    proto::command::user::data::UserRecords,
    proto::command::config::data::StatusRecords,
    proto::command::access::data::AccessRecords, proto::command::door::data::DoorRecords,
    proto::command::lift::data::LiftRecords, proto::command::schedule::data::ScheduleRecords,
    proto::command::zone::data::ZoneRecords, proto::command::zone::data::BlobRecords>;

}  // namespace relvane::test
