#include "gateway/service/display/impl/display.h"

#include <utility>
#include <vector>

#include "gateway/service/checked.h"
#include "gateway/service/display/impl/convert.h"
#include "gateway/service/payload.h"

namespace relvane::gateway::service::display::impl {

using proto::command::config::ConfigHandler;
using proto::command::maintenance::DeviceHandler;
using Kind = proto::command::maintenance::data::ResourceType;
using proto::packet::Payload;
// The images and texts of a resource, each a payload of the request's field
// (a view of it where the call keeps its request, see
// gateway/service/payload.h): the command frames them into one payload made
// of parts (headers of its own around these) for the call, shared by every
// device's request, and no byte of an item is copied.
using Items = std::vector<Payload>;

namespace {

// The language pack goes out as it is, under index 1: made into a payload
// once per call and shared by every device's request (see
// gateway/service/payload.h).
constexpr std::int32_t kLanguagePackIndex = 1;

// Each element of a repeated field is a string the request owns, as a
// single field is.
Items ItemsOf(const google::protobuf::Message& req, const google::protobuf::RepeatedPtrField<std::string>& list) {
  Items items;
  items.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& s : list) items.push_back(PayloadOf(req, s));
  return items;
}

// A protobuf list's size is an int: it fits the device's count.
std::int32_t CountOf(const google::protobuf::RepeatedPtrField<std::string>& list) { return list.size(); }

}  // namespace

DisplayImpl& GetDisplayImpl() {
  static DefaultDisplayImpl instance(proto::device::GetManager(), proto::command::config::GetConfigHandler(),
                                     proto::command::maintenance::GetDeviceHandler());
  return instance;
}

// ---------------------------------------------------------------- settings

grpc::Status DefaultDisplayImpl::GetConfig(const qnex::display::GetConfigRequest& req,
                                           qnex::display::GetConfigResponse* resp) {
  auto rec = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetDisplayConfig);
  if (!rec) return rec.error();
  *resp->mutable_config() = convertToDisplayConfig(*rec);
  return grpc::Status::OK;
}

grpc::Status DefaultDisplayImpl::SetConfig(const qnex::display::SetConfigRequest& req,
                                           qnex::display::SetConfigResponse*) {
  if (auto st = validateDisplayConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto rec = convertToVL2DisplayConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetDisplayConfig, *rec);
}

grpc::Status DefaultDisplayImpl::SetConfigMulti(const qnex::display::SetConfigMultiRequest& req,
                                                qnex::display::SetConfigMultiResponse* resp) {
  if (auto st = validateDisplayConfig(req.has_config() ? &req.config() : nullptr); !st)
    return DeviceCall::InvalidArgument(st.error());
  auto rec = convertToVL2DisplayConfig(req.config());
  if (!rec) return DeviceCall::InvalidArgument(rec.error());
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetDisplayConfigMulti, *rec);
}

// ---------------------------------------------------------------- resources

grpc::Status DefaultDisplayImpl::UpdateLanguagePack(const qnex::display::UpdateLanguagePackRequest& req,
                                                    qnex::display::UpdateLanguagePackResponse*) {
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::UpgradeResource, Kind::LANGUAGE_PACK,
                     kLanguagePackIndex, PayloadOf(req, req.data()));
}

grpc::Status DefaultDisplayImpl::UpdateLanguagePackMulti(const qnex::display::UpdateLanguagePackMultiRequest& req,
                                                         qnex::display::UpdateLanguagePackMultiResponse* resp) {
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::UpgradeResourceMulti, Kind::LANGUAGE_PACK,
                       kLanguagePackIndex, PayloadOf(req, req.data()));
}

grpc::Status DefaultDisplayImpl::UpdateNotice(const qnex::display::UpdateNoticeRequest& req,
                                              qnex::display::UpdateNoticeResponse*) {
  const Items items{PayloadOf(req, req.notice())};
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::UpgradeMultipleResource, Kind::NOTICE, 0, 1,
                     items);
}

grpc::Status DefaultDisplayImpl::UpdateNoticeMulti(const qnex::display::UpdateNoticeMultiRequest& req,
                                                   qnex::display::UpdateNoticeMultiResponse* resp) {
  const Items items{PayloadOf(req, req.notice())};
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::UpgradeMultipleResourceMulti, Kind::NOTICE, 0,
                       1, items);
}

grpc::Status DefaultDisplayImpl::UpdateBackgroundImage(const qnex::display::UpdateBackgroundImageRequest& req,
                                                       qnex::display::UpdateBackgroundImageResponse*) {
  const Items items{PayloadOf(req, req.pngimage())};
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::UpgradeMultipleResource,
                     Kind::BACKGROUND_IMAGE, 0, 1, items);
}

grpc::Status DefaultDisplayImpl::UpdateBackgroundImageMulti(
    const qnex::display::UpdateBackgroundImageMultiRequest& req,
    qnex::display::UpdateBackgroundImageMultiResponse* resp) {
  const Items items{PayloadOf(req, req.pngimage())};
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::UpgradeMultipleResourceMulti,
                       Kind::BACKGROUND_IMAGE, 0, 1, items);
}

grpc::Status DefaultDisplayImpl::UpdateSlideImages(const qnex::display::UpdateSlideImagesRequest& req,
                                                   qnex::display::UpdateSlideImagesResponse*) {
  const Items items = ItemsOf(req, req.pngimages());
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::UpgradeMultipleResource, Kind::SLIDE_IMAGES,
                     0, CountOf(req.pngimages()), items);
}

grpc::Status DefaultDisplayImpl::UpdateSlideImagesMulti(const qnex::display::UpdateSlideImagesMultiRequest& req,
                                                        qnex::display::UpdateSlideImagesMultiResponse* resp) {
  const Items items = ItemsOf(req, req.pngimages());
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::UpgradeMultipleResourceMulti,
                       Kind::SLIDE_IMAGES, 0, CountOf(req.pngimages()), items);
}

grpc::Status DefaultDisplayImpl::UpdateSound(const qnex::display::UpdateSoundRequest& req,
                                             qnex::display::UpdateSoundResponse*) {
  // The slot travels as an unsigned number: a negative one would name another.
  if (auto st = Fits<std::uint32_t>("index", std::to_underlying(req.index())); !st)
    return DeviceCall::InvalidArgument(st.error());
  const Items items{PayloadOf(req, req.wavedata())};
  return devices.Run(req.deviceid(), deviceCmdHandler, &DeviceHandler::UpgradeMultipleResource, Kind::SOUND,
                     std::to_underlying(req.index()), 1, items);
}

grpc::Status DefaultDisplayImpl::UpdateSoundMulti(const qnex::display::UpdateSoundMultiRequest& req,
                                                  qnex::display::UpdateSoundMultiResponse* resp) {
  // The slot travels as an unsigned number: a negative one would name another.
  if (auto st = Fits<std::uint32_t>("index", std::to_underlying(req.index())); !st)
    return DeviceCall::InvalidArgument(st.error());
  const Items items{PayloadOf(req, req.wavedata())};
  return devices.Multi(req, resp, deviceCmdHandler, &DeviceHandler::UpgradeMultipleResourceMulti, Kind::SOUND,
                       std::to_underlying(req.index()), 1, items);
}

}  // namespace relvane::gateway::service::display::impl
