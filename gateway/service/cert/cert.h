#pragma once

#include "gateway/service/cert/impl/cert_impl.h"
#include "service/cert/cert.svc.pb.h"

namespace relvane::gateway::service::cert {

// The RPC adapter of qnex.cert.Cert: forwards each call, without its context,
// to the implementation.
using certServer = qnex::cert::CertAdapter<impl::CertImpl>;

}  // namespace relvane::gateway::service::cert
