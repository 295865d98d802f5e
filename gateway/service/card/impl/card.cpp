/*
 * Answers the card service's calls by translating between request messages and device records and
 * handing the device work to the card and configuration handlers. Calls that change a device
 * convert the whole request first, then let DeviceCall find the connection and run the handler's
 * method. Calls that read run the handler first and convert what it returned. The Multi variants
 * convert once and pass the same records on for the request's devices. Errors from DeviceCall's
 * Get and Lookup are already gRPC statuses and are returned as they are, while conversion errors
 * are wrapped here.
 */
#include "gateway/service/card/impl/card.h"

#include "gateway/service/checked.h"

#include "gateway/service/card/impl/convert.h"
#include "gateway/service/card/impl/convert_config.h"
#include "gateway/service/convert/card.h"
#include "gateway/service/invalid.h"
#include "util/qr/qr.h"

namespace relvane::gateway::service::card::impl {

namespace {

using proto::command::card::CardHandler;
using proto::command::config::ConfigHandler;
using Conn = DeviceCall::Conn;
using ConnTable = DeviceCall::ConnTable;

}  // namespace

CardImpl& GetCardImpl() {
  // A function-local static is built once even when several threads make the first call together.
  // The instance keeps references to the manager and the handlers, so these must live as long as
  // it does.
  static DefaultCardImpl instance(proto::device::GetManager(), proto::command::card::GetCardHandler(),
                                  proto::command::config::GetConfigHandler());
  return instance;
}

// ---------------------------------------------------------------- scan, write, erase

grpc::Status DefaultCardImpl::Scan(const qnex::card::ScanRequest& req, qnex::card::ScanResponse* resp) {
  auto card = devices.Get(req.deviceid(), cardCmdHandler, &CardHandler::Scan);
  if (!card) return card.error();
  // Taking the mutable field marks the card data as present. If the scan yields neither kind of
  // card, the call still succeeds, with card data that has no type and no content set.
  auto* out = resp->mutable_carddata();
  if (auto smart = card->GetSmartCard()) {
    // The type is cast from the device's number without a check. Protobuf's open enums carry an
    // unlisted number through to the client unchanged.
    out->set_type(static_cast<qnex::card::Type>(smart->Header.CardType));
    *out->mutable_smartcarddata() = convertToSmartCard(*smart);
  } else if (auto csn = card->GetCSNCard()) {
    out->set_type(static_cast<qnex::card::Type>(csn->Type));
    *out->mutable_csncarddata() = convert::convertToCSNCardData(*csn);
  }
  return grpc::Status::OK;
}

// Nothing in this request needs converting, so the device id is all that is passed on.
grpc::Status DefaultCardImpl::Erase(const qnex::card::EraseRequest& req, qnex::card::EraseResponse*) {
  return devices.Run(req.deviceid(), cardCmdHandler, &CardHandler::Erase);
}

grpc::Status DefaultCardImpl::Write(const qnex::card::WriteRequest& req, qnex::card::WriteResponse*) {
  // Reading an absent message field yields a default instance, so absence is passed as null for
  // the check to see. The check must come before the conversion, which relies on its limits for
  // template counts and sizes.
  if (auto st = checkSmartCardData(req.has_smartcarddata() ? &req.smartcarddata() : nullptr); !st)
    return Invalid(st.error());
  const auto record = convertToVL2SmartCard(req.smartcarddata());
  if (!record) return Invalid(record.error());
  // The lookup waits until the card has been accepted. Its error is returned as it stands, but the
  // handler's own error is not yet a status and is wrapped by Internal.
  auto conn = devices.Lookup(req.deviceid());
  if (!conn) return conn.error();
  if (auto st = cardCmdHandler.Write(*conn, req.deviceid(), *record); !st) return DeviceCall::Internal(st.error());
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- blacklist

grpc::Status DefaultCardImpl::GetBlacklist(const qnex::card::GetBlacklistRequest& req,
                                           qnex::card::GetBlacklistResponse* resp) {
  auto entries = devices.Get(req.deviceid(), cardCmdHandler, &CardHandler::GetBlacklist);
  if (!entries) return entries.error();
  // An empty blacklist gives an empty response and still counts as success.
  for (const auto& e : *entries) *resp->add_blacklist() = convertToBlacklist(e);
  return grpc::Status::OK;
}

grpc::Status DefaultCardImpl::AddBlacklist(const qnex::card::AddBlacklistRequest& req,
                                           qnex::card::AddBlacklistResponse*) {
  // One unusable card id refuses the whole list, so a request is not applied in part because of a
  // bad entry.
  auto items = convertToVL2Blacklists(req.cardinfos());
  if (!items) return Invalid(items.error());
  return devices.Run(req.deviceid(), cardCmdHandler, &CardHandler::AddBlacklist, *items);
}

grpc::Status DefaultCardImpl::AddBlacklistMulti(const qnex::card::AddBlacklistMultiRequest& req,
                                                qnex::card::AddBlacklistMultiResponse* resp) {
  // The conversion does not depend on the device, so it is done once, before the connections of
  // the request's devices are used.
  auto items = convertToVL2Blacklists(req.cardinfos());
  if (!items) return Invalid(items.error());
  return devices.Multi(req, resp, cardCmdHandler, &CardHandler::AddBlacklistMulti, *items);
}

grpc::Status DefaultCardImpl::DeleteBlacklist(const qnex::card::DeleteBlacklistRequest& req,
                                              qnex::card::DeleteBlacklistResponse*) {
  // Deleting uses the same conversion as adding. Both place the id at the end of the fixed field,
  // so an id sent in the same form in both calls gives the same bytes.
  auto items = convertToVL2Blacklists(req.cardinfos());
  if (!items) return Invalid(items.error());
  return devices.Run(req.deviceid(), cardCmdHandler, &CardHandler::DeleteBlacklist, *items);
}

grpc::Status DefaultCardImpl::DeleteBlacklistMulti(const qnex::card::DeleteBlacklistMultiRequest& req,
                                                   qnex::card::DeleteBlacklistMultiResponse* resp) {
  // The list is checked as strictly as for adding: an empty or all-zero id is refused here too
  // instead of being sent on as a card to remove.
  auto items = convertToVL2Blacklists(req.cardinfos());
  if (!items) return Invalid(items.error());
  return devices.Multi(req, resp, cardCmdHandler, &CardHandler::DeleteBlacklistMulti, *items);
}

grpc::Status DefaultCardImpl::DeleteAllBlacklist(const qnex::card::DeleteAllBlacklistRequest& req,
                                                 qnex::card::DeleteAllBlacklistResponse*) {
  return devices.Run(req.deviceid(), cardCmdHandler, &CardHandler::DeleteAllBlacklist);
}

grpc::Status DefaultCardImpl::DeleteAllBlacklistMulti(const qnex::card::DeleteAllBlacklistMultiRequest& req,
                                                      qnex::card::DeleteAllBlacklistMultiResponse* resp) {
  // There is no list to convert, so this call cannot fail with a conversion error before the
  // devices are contacted.
  return devices.Multi(req, resp, cardCmdHandler, &CardHandler::DeleteAllBlacklistMulti);
}

// ---------------------------------------------------------------- QR card data

grpc::Status DefaultCardImpl::WriteQRCode(const qnex::card::WriteQRCodeRequest& req,
                                          qnex::card::WriteQRCodeResponse* resp) {
  // This call talks to no device. It only turns the text into card data and returns it, and the
  // client has to send that data on itself.
  auto data = util::qr::ConvertToCardData(req.qrtext());
  if (!data) return Invalid(data.error());
  auto* card = resp->mutable_carddata();
  card->set_type(qnex::card::CARD_TYPE_QR);
  // The message holds the size as a signed 32-bit number while the vector counts in size_t, so the
  // value is narrowed with a check.
  auto size = Narrow<std::int32_t>("QR card data", data->size());
  if (!size) return Invalid(size.error());
  card->set_size(*size);
  // The bytes are copied by range, so a zero byte in the data does not end the string early.
  card->set_data(std::string(data->begin(), data->end()));
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- configurations

grpc::Status DefaultCardImpl::GetConfig(const qnex::card::GetConfigRequest& req, qnex::card::GetConfigResponse* resp) {
  auto configs = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetCardConfig);
  if (!configs) return configs.error();
  *resp->mutable_config() = convertToCardConfig(*configs->First, configs->Second ? &*configs->Second : nullptr);
  return grpc::Status::OK;
}

grpc::Status DefaultCardImpl::SetConfig(const qnex::card::SetConfigRequest& req, qnex::card::SetConfigResponse*) {
  // Without this test an absent config would read as a default instance, and its default values
  // would be written to the device.
  if (!req.has_config()) return NoConfig();
  auto configs = convertToVL2CardConfig(req.config());
  if (!configs) return Invalid(configs.error());
  // Both names refer into configs, which stays alive until the function returns, so the lambda can
  // capture them by reference.
  const auto& [card, seos] = *configs;
  return devices.Run(req.deviceid(), [&](const Conn& conn) {
    // The second record is optional and travels as a pointer: null tells the handler that the
    // request brought none.
    return configCmdHandler.SetCardConfig(conn, req.deviceid(), card, seos ? &*seos : nullptr);
  });
}

grpc::Status DefaultCardImpl::SetConfigMulti(const qnex::card::SetConfigMultiRequest& req,
                                             qnex::card::SetConfigMultiResponse* resp) {
  if (!req.has_config()) return NoConfig();
  auto configs = convertToVL2CardConfig(req.config());
  if (!configs) return Invalid(configs.error());
  const auto& [card, seos] = *configs;
  // Unlike the single-device call, the lambda receives a table of connections and no device id.
  return devices.Multi(req, resp, [&](const ConnTable& conns) {
    return configCmdHandler.SetCardConfigMulti(conns, card, seos ? &*seos : nullptr);
  });
}

grpc::Status DefaultCardImpl::Get1XConfig(const qnex::card::Get1XConfigRequest& req,
                                          qnex::card::Get1XConfigResponse* resp) {
  auto record = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetCard1xConfig);
  if (!record) return record.error();
  *resp->mutable_config() = convertToCard1xConfig(*record);
  return grpc::Status::OK;
}

grpc::Status DefaultCardImpl::Set1XConfig(const qnex::card::Set1XConfigRequest& req,
                                          qnex::card::Set1XConfigResponse*) {
  // Here the validator itself receives null for a missing config, so no separate test for absence
  // stands before it.
  if (auto st = validate1xConfig(req.has_config() ? &req.config() : nullptr); !st) return Invalid(st.error());
  auto record = convertToVL1CardConfig(req.config());
  if (!record) return Invalid(record.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetCard1xConfig, *record);
}

grpc::Status DefaultCardImpl::Set1XConfigMulti(const qnex::card::Set1XConfigMultiRequest& req,
                                               qnex::card::Set1XConfigMultiResponse* resp) {
  // Validation and conversion are two separate gates, and both must pass before any connection is
  // used.
  if (auto st = validate1xConfig(req.has_config() ? &req.config() : nullptr); !st) return Invalid(st.error());
  auto record = convertToVL1CardConfig(req.config());
  if (!record) return Invalid(record.error());
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetCard1xConfigMulti, *record);
}

grpc::Status DefaultCardImpl::GetQRConfig(const qnex::card::GetQRConfigRequest& req,
                                          qnex::card::GetQRConfigResponse* resp) {
  // What the service calls the QR configuration is the barcode configuration in the handler, for
  // reading and writing alike.
  auto record = devices.Get(req.deviceid(), configCmdHandler, &ConfigHandler::GetBarcodeConfig);
  if (!record) return record.error();
  *resp->mutable_config() = convertToQRConfig(*record);
  return grpc::Status::OK;
}

grpc::Status DefaultCardImpl::SetQRConfig(const qnex::card::SetQRConfigRequest& req,
                                          qnex::card::SetQRConfigResponse*) {
  // A missing config is refused before the conversion, which would otherwise produce a record of
  // default values.
  if (!req.has_config()) return NoConfig();
  auto record = convertToVL2BarcodeConfig(req.config());
  if (!record) return Invalid(record.error());
  return devices.Run(req.deviceid(), configCmdHandler, &ConfigHandler::SetBarcodeConfig, *record);
}

grpc::Status DefaultCardImpl::SetQRConfigMulti(const qnex::card::SetQRConfigMultiRequest& req,
                                               qnex::card::SetQRConfigMultiResponse* resp) {
  if (!req.has_config()) return NoConfig();
  auto record = convertToVL2BarcodeConfig(req.config());
  if (!record) return Invalid(record.error());
  // The one converted record is passed on for the whole request, so the devices cannot receive
  // differing settings.
  return devices.Multi(req, resp, configCmdHandler, &ConfigHandler::SetBarcodeConfigMulti, *record);
}

}  // namespace relvane::gateway::service::card::impl
