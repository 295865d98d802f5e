#pragma once

#include <memory>

#include "util/conv/bytes.h"

// The certificate files the device server reads when it starts.
namespace relvane::proto::crypto::cert {

// Reads the CA certificate into the root CA bytes (empty when it cannot be
// read, "Cannot read the root CA cert: %v"), and checks that the server
// certificate and key can be read.
void InitCert();

// The root CA bytes of the last InitCert; never null (empty before).
std::shared_ptr<const util::conv::Bytes> GetRootCA();

}  // namespace relvane::proto::crypto::cert
