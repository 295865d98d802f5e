#!/usr/bin/python3
"""protoc plugin: the service layer's C++ glue for every service of a .proto.

For `service/device/device.proto` it writes three files holding, in the
file's own C++ namespace, for each service S of package p:

service/device/device.impl.pb.h (the messages and grpc::Status only):
  SImpl             the implementation interface: one pure virtual
                    `grpc::Status Name(const NameRequest&, NameResponse*)` per
                    unary call;
  P_S_OVERRIDES     a macro that declares all of those operations with
                    `override`, for the one class that implements them
                    (P is the package, dots as underscores, upper case);
  SCalls            the unary operations of SImpl by method name, callable
                    with type-erased messages (the master's wrapped commands
                    pick the operation from the request's full name);
  NewSService       the RPC adapter for an implementation, as a
                    grpc::Service the server takes (defined in the .cc).
service/device/device.svc.pb.h (with the generated gRPC service):
  SAdapter<Impl>    the RPC adapter: derives from the generated sync
                    `S::Service` and forwards every unary call, without its
                    context, to `Impl` (SImpl by default, or an interface
                    derived from it that adds the streaming operations).
service/device/device.svc.pb.cc: NewSService.

The split keeps gRPC's headers out of every unit that only implements or
calls a service: an implementation, the master's command table and the
registration need the first header alone. Streaming calls are left to a
hand-written subclass of the adapter; the base answers them with
Unimplemented until one does. Files without services get files with the
includes only, so the build's list of outputs stays fixed.

Run by protoc (see cmake/Proto.cmake) as --plugin=protoc-gen-service=<this>.
"""

import sys

from google.protobuf import descriptor_pb2
from google.protobuf.compiler import plugin_pb2

# C++ keywords protoc's own output does not escape; a package component that
# is one of them (qnex.operator) is renamed with a trailing underscore, as the
# build does for the generated message code.
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
    "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
    "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
}


def namespace_of(package):
    return "::".join(p + "_" if p in CPP_KEYWORDS else p for p in package.split(".")) if package else ""


def message_names(files):
    """Full proto name ('.qnex.device.GetInfoRequest') -> C++ type name."""
    names = {}

    def walk(prefix_proto, prefix_cpp, messages):
        for m in messages:
            proto = prefix_proto + "." + m.name
            cpp = prefix_cpp + m.name
            names[proto] = cpp
            walk(proto, cpp + "_", m.nested_type)

    for f in files:
        ns = namespace_of(f.package)
        walk("." + f.package if f.package else "", "::" + ns + "::" if ns else "::", f.message_type)
    return names


def message_protos(files):
    """Full proto name ('.qnex.device.GetInfoRequest') -> DescriptorProto."""
    protos = {}

    def walk(prefix, messages):
        for m in messages:
            name = prefix + "." + m.name
            protos[name] = m
            walk(name, m.nested_type)

    for f in files:
        walk("." + f.package if f.package else "", f.message_type)
    return protos


def lists_devices(message):
    """Whether the request lists devices: a repeated uint32 `deviceIDs`."""
    F = descriptor_pb2.FieldDescriptorProto
    return any(f.name == "deviceIDs" and f.label == F.LABEL_REPEATED and f.type == F.TYPE_UINT32
               for f in message.field)


def device_check(var, indent):
    """The refusal of a device list longer than the gateway takes."""
    pad = " " * indent
    return [
        pad + "if (%s.deviceids_size() > ::relvane::util::limits::kMaxDeviceIDs) {" % var,
        pad + "  return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT,",
        pad + "                        ::relvane::util::limits::TooManyDeviceIDs(%s.deviceids_size()));" % var,
        pad + "}",
    ]


def base_name(proto_name):
    return proto_name[: -len(".proto")]


def unary_of(s):
    return [m for m in s.method if not m.client_streaming and not m.server_streaming]


def full_name(f, s):
    return (f.package + "." if f.package else "") + s.name


def head(f, header=True):
    out = ["// Generated from %s by cmake/protoc_gen_service.py. Do not edit." % f.name]
    if header:
        out.append("#pragma once")
    return out + [""]


def generate_impl(f, types, protos):
    """The interface, the overrides macro, the call table, the adapter's maker."""
    ns = namespace_of(f.package)
    out = head(f)
    if not f.service:
        return "\n".join(out) + "\n"
    out += [
        "#include <array>",
        "",
        "#include <google/protobuf/message.h>",
        "#include <grpcpp/support/status.h>",
        "",
        '#include "%s"' % (base_name(f.name) + ".pb.h"),
        '#include "util/limits/limits.h"',
        "",
        "namespace grpc {",
        "class Service;",
        "}  // namespace grpc",
        "",
        "namespace %s {" % ns,
        "",
    ]
    macro_prefix = f.package.replace(".", "_").upper()
    for s in f.service:
        full = full_name(f, s)
        unary = unary_of(s)

        def signature(m):
            return "::grpc::Status %s(const %s& req, %s* resp)" % (m.name, types[m.input_type], types[m.output_type])

        out += [
            "// The implementation behind %s: one operation per unary call, taking the" % full,
            "// request and filling the response. The response may be filled even when the",
            "// status is not OK (calls on several devices), which direct callers read.",
            "class %sImpl {" % s.name,
            " public:",
            "  virtual ~%sImpl() = default;" % s.name,
        ]
        out += ["  virtual %s = 0;" % signature(m) for m in unary]
        out += ["};", ""]

        macro = "%s_%s_OVERRIDES" % (macro_prefix, s.name.upper())
        out.append("// Declares every operation of %sImpl, for the class that implements them." % s.name)
        if unary:
            out.append("#define %s \\" % macro)
            lines = ["  %s override;" % signature(m) for m in unary]
            out += [line + " \\" for line in lines[:-1]] + [lines[-1]]
        else:
            out.append("#define %s" % macro)
        out.append("")

        out += [
            "// The unary operations of %sImpl by method name, on messages of any type," % s.name,
            "// for callers that pick the operation at run time. A request or response",
            "// of another type than the operation's is refused with Internal, a list of",
            "// more device ids than the gateway takes with InvalidArgument.",
            "struct %sCalls {" % s.name,
            '  static constexpr const char kServiceName[] = "%s";' % full,
            "  using Call = ::grpc::Status (*)(%sImpl&, const ::google::protobuf::Message&," % s.name,
            "                                 ::google::protobuf::Message*);",
            "  struct Entry {",
            "    const char* method;",
            "    Call call;",
            "  };",
        ]
        for m in unary:
            out += [
                "  static ::grpc::Status Call%s(%sImpl& impl, const ::google::protobuf::Message& req," % (m.name, s.name),
                "                               ::google::protobuf::Message* resp) {",
                "    const auto* q = ::google::protobuf::DynamicCastToGenerated<%s>(&req);" % types[m.input_type],
                "    auto* r = ::google::protobuf::DynamicCastToGenerated<%s>(resp);" % types[m.output_type],
                "    if (q == nullptr || r == nullptr) {",
                '      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "mismatched message type for %s");' % m.name,
                "    }",
            ]
            if lists_devices(protos[m.input_type]):
                out += device_check("(*q)", 4)
            out += [
                "    return impl.%s(*q, r);" % m.name,
                "  }",
            ]
        out.append("  static constexpr std::array<Entry, %d> kEntries{{" % len(unary))
        out += ['      {"%s", &Call%s},' % (m.name, m.name) for m in unary]
        out += ["  }};", "};", ""]
        out += [
            "// The RPC adapter of %s forwarding to impl, which outlives it." % full,
            "::grpc::Service* New%sService(%sImpl* impl);" % (s.name, s.name),
            "",
        ]
    out.append("}  // namespace %s" % ns)
    return "\n".join(out) + "\n"


def generate_svc(f, types, protos):
    """The adapter template, on top of the generated gRPC service."""
    ns = namespace_of(f.package)
    out = head(f)
    if not f.service:
        return "\n".join(out) + "\n"
    out += [
        "#include <cstddef>",
        "#include <memory>",
        "#include <utility>",
        "",
        "#include <google/protobuf/message.h>",
        "#include <grpcpp/grpcpp.h>",
        "",
        '#include "%s"' % (base_name(f.name) + ".grpc.pb.h"),
        '#include "%s"' % (base_name(f.name) + ".impl.pb.h"),
        '#include "util/limits/request_bytes.h"',
        '#include "util/thread/call.h"',
        '#include "util/thread/call_end.h"',
        "",
        "namespace %s {" % ns,
        "",
    ]
    for s in f.service:
        full = full_name(f, s)
        unary = unary_of(s)
        out += [
            "// The RPC adapter of %s: forwards each unary call with the request alone," % full,
            "// inside a call scope that carries the call's deadline and cancel, so the",
            "// waits of the call (a record lock) end with it; a list of more device ids",
            "// than the gateway takes is refused first, and a large request that does",
            "// not fit beside those in progress next (RESOURCE_EXHAUSTED, see",
            "// util/limits/request_bytes.h); such a request is kept for as long as",
            "// what the call sends of it (see Kept). Streaming calls belong to a subclass, whose",
            "// Impl adds their operations to %sImpl." % s.name,
            "template <typename Impl = %sImpl>" % s.name,
            "class %sAdapter : public %s::Service {" % (s.name, s.name),
            " public:",
            '  static constexpr const char kServiceName[] = "%s";' % full,
            "",
            "  %sAdapter() = default;" % s.name,
            "  explicit %sAdapter(Impl* impl) : impl_(impl) {}" % s.name,
            "  void Init(Impl* impl) { impl_ = impl; }",
        ]
        for m in unary:
            out += [
                "  ::grpc::Status %s(::grpc::ServerContext* ctx, const %s* req, %s* resp) override {"
                % (m.name, types[m.input_type], types[m.output_type]),
            ]
            if lists_devices(protos[m.input_type]):
                out += device_check("(*req)", 4)
            out += [
                "    auto& requests = ::relvane::util::limits::GetRequestBytes();",
                "    const std::size_t size = req->ByteSizeLong();",
                "    auto held = requests.TryTake(::relvane::util::limits::RequestCost(size));",
                "    if (!held) return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, requests.Refusal());",
                "    const ::relvane::util::thread::CallScope scope(",
                "        ::relvane::util::thread::FromSystemClock(ctx->deadline()), [ctx] { return ctx->IsCancelled(); },",
                "        ::relvane::util::thread::kCancelFresh, requests.Shared(std::move(*held)));",
                "    ::grpc::Status status = impl_->%s(Kept(scope, req, size), resp);" % m.name,
                "    if (status.ok()) return status;",
                '    return EndedCall(scope, "/%s/%s", std::move(status));' % (full, m.name),
                "  }",
            ]
        out += [
            "",
            " protected:",
            "  Impl* impl() const { return impl_; }",
            "",
            " private:",
            "  // The request the implementation is given. One of",
            "  // util::limits::kCountedRequestBytes or more (an upload, say) is moved",
            "  // into an object the call shares and publishes through its scope",
            "  // (CallState::KeepRequest): what the call sends its devices views the",
            "  // request's bytes and holds that object instead of copying them, and a",
            "  // link that is still writing an upload after the call has returned",
            "  // keeps it valid. Smaller requests stay where they are, and what is",
            "  // sent of them is copied.",
            "  //",
            "  // The RPC library's synchronous server decodes each request into a",
            "  // non-const object of its own (made in the call's memory, without a",
            "  // protobuf arena), hands it to the handler as `const Req*` and destroys",
            "  // it once the handler has returned. Moving out of it is therefore",
            "  // defined (the const_cast below only undoes the signature's const), and",
            "  // leaves an empty message for the library to destroy; protobuf's move",
            "  // of messages outside an arena swaps them, so no byte is copied. A",
            "  // request on an arena would be copied by the move: it stays in place.",
            "  template <typename Req>",
            "  static const Req& Kept(const ::relvane::util::thread::CallScope& scope, const Req* req, std::size_t size) {",
            "    if (size < ::relvane::util::limits::kCountedRequestBytes || req->GetArena() != nullptr) return *req;",
            "    std::shared_ptr<const Req> kept = std::make_shared<Req>(std::move(*const_cast<Req*>(req)));",
            "    const Req& out = *kept;",
            "    // Published as the address of its message, which is what a sender",
            "    // compares the request it was given with.",
            "    const auto* message = static_cast<const ::google::protobuf::Message*>(&out);",
            "    scope.State()->KeepRequest(std::shared_ptr<const void>(std::move(kept), message));",
            "    return out;",
            "  }",
            "",
            "  // A call that failed once its client had stopped waiting answers how it",
            "  // ended (see util/thread/call_end.h); a failure that says so already",
            "  // (\"Deadline exceeded waiting for device 1\") stands.",
            "  static ::grpc::Status EndedCall(const ::relvane::util::thread::CallScope& scope, const char* method,",
            "                                  ::grpc::Status failed) {",
            "    switch (::relvane::util::thread::EndOfFailedCall(scope, method)) {",
            "      case ::relvane::util::thread::CallEnd::kDeadline:",
            "        if (failed.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) return failed;",
            '        return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline exceeded");',
            "      case ::relvane::util::thread::CallEnd::kCancelled:",
            "        if (failed.error_code() == ::grpc::StatusCode::CANCELLED) return failed;",
            '        return ::grpc::Status(::grpc::StatusCode::CANCELLED, "Cancelled");',
            "      case ::relvane::util::thread::CallEnd::kNone:",
            "        break;",
            "    }",
            "    return failed;",
            "  }",
            "",
            "  Impl* impl_ = nullptr;",
            "};",
            "",
        ]
    out.append("}  // namespace %s" % ns)
    return "\n".join(out) + "\n"


def generate_svc_cc(f):
    """The adapter's maker, compiled once."""
    ns = namespace_of(f.package)
    out = head(f, header=False)
    if not f.service:
        return "\n".join(out) + "\n"
    out += ['#include "%s"' % (base_name(f.name) + ".svc.pb.h"), "", "namespace %s {" % ns, ""]
    for s in f.service:
        out += [
            "::grpc::Service* New%sService(%sImpl* impl) { return new %sAdapter<>(impl); }" % (s.name, s.name, s.name),
            "",
        ]
    out.append("}  // namespace %s" % ns)
    return "\n".join(out) + "\n"


def main():
    request = plugin_pb2.CodeGeneratorRequest.FromString(sys.stdin.buffer.read())
    types = message_names(request.proto_file)
    protos = message_protos(request.proto_file)
    wanted = set(request.file_to_generate)
    response = plugin_pb2.CodeGeneratorResponse()
    for f in request.proto_file:
        if f.name not in wanted:
            continue
        for suffix, content in ((".impl.pb.h", generate_impl(f, types, protos)),
                                (".svc.pb.h", generate_svc(f, types, protos)),
                                (".svc.pb.cc", generate_svc_cc(f))):
            out = response.file.add()
            out.name = base_name(f.name) + suffix
            out.content = content
    sys.stdout.buffer.write(response.SerializeToString())


if __name__ == "__main__":
    main()
