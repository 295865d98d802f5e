/*
 * Turns a device's matching request into the message streamed to the client. Type, device id and
 * sequence number are copied for every request; the type then selects which optional part is read
 * and which message field is filled. If that part is absent, the message goes out with the common
 * fields alone.
 */
#include "gateway/service/server/impl/convert.h"

#include <string>

#include "util/conv/text.h"

namespace relvane::gateway::service::server::impl {

namespace data = proto::command::server::data;
using util::conv::TrimBufToString;

namespace {

// Copies the whole payload, zero bytes included, as card and template data would be damaged by
// cutting them like text.
std::string AsBytes(const proto::packet::Payload& p) { return std::string(p.Span().begin(), p.Span().end()); }

}  // namespace

qnex::server::ServerRequest convertToServerRequest(const data::VL2ServerRequest& r) {
  qnex::server::ServerRequest out;
  out.set_reqtype(static_cast<qnex::server::RequestType>(r.ReqType));
  out.set_deviceid(r.DeviceID);
  out.set_seqno(r.SeqNO);
  switch (r.ReqType) {
    case data::RequestType::Verify:
      if (r.VerifyReq) {
        auto* v = out.mutable_verifyreq();
        v->set_iscard(r.VerifyReq->IsCard);
        v->set_cardtype(static_cast<qnex::card::Type>(r.VerifyReq->CardType));
        // The same buffer holds either card data or a user id, and IsCard alone tells which.
        if (r.VerifyReq->IsCard) {
          v->set_carddata(AsBytes(r.VerifyReq->Data));
        } else {
          v->set_userid(TrimBufToString(r.VerifyReq->Data.Span()));
        }
      }
      break;
    case data::RequestType::Identify:
      if (r.IdentifyReq) {
        auto* v = out.mutable_identifyreq();
        v->set_templateformat(static_cast<qnex::finger::TemplateFormat>(r.IdentifyReq->TemplateFormat));
        v->set_templatedata(AsBytes(r.IdentifyReq->Data));
      }
      break;
    case data::RequestType::APB:
      if (r.APBReq) {
        auto* v = out.mutable_globalapbreq();
        auto bytes = r.APBReq->Data.Span();
        // Two ids lie back to back, the first in kUserIDSize bytes and the second in the rest. The
        // minimum keeps first() within a shorter buffer, where the rest is then an empty span.
        auto first = bytes.first(std::min(bytes.size(), data::kUserIDSize));
        v->add_userids(TrimBufToString(first));
        if (r.APBReq->IsDual) v->add_userids(TrimBufToString(bytes.subspan(first.size())));
      }
      break;
    case data::RequestType::UserPhrase:
      if (r.UserPhraseReq) out.mutable_userphrasereq()->set_userid(TrimBufToString(r.UserPhraseReq->UserID.Span()));
      break;
    case data::RequestType::None:
      break;
  }
  return out;
}

}  // namespace relvane::gateway::service::server::impl
