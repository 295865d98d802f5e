#!/usr/bin/python3
"""A command-line client for any call of the gateway's RPC interface.

    client.py list [SERVICE]                     services and their calls (marks those the gateway does not serve)
    client.py call SERVICE/METHOD [JSON]         one call; JSON request in, JSON response out

    client.py call qnex.admin.Admin/GetInfo
    client.py call qnex.device.Device/Reboot '{"deviceID": 1}'
    client.py call qnex.connect.Connect/SubscribeStatus '{"queueSize": 16}'   # prints changes as they come

The request is a JSON object with the message's field names ("-" reads it from standard input;
omitted: an empty request). A failed call prints its status on standard error, and for calls on
several devices the per-device errors of its MultiErrorResponse detail, and exits with 1.

Options: --addr HOST:PORT (default localhost:4000), --ca PATH (default cert/ca.crt),
--cert PATH and --key PATH (a client certificate and its key, for a gateway that requires one:
rpc_server.client_ca_cert), --timeout SECONDS (default 60 for a single answer, none for a stream).

The Python modules are generated from velorin/ into build/pyapi on first use (protoc with the
gRPC Python plugin), so nothing generated is kept in the tree. Run it with /usr/bin/python3,
which has Debian's grpcio and protobuf.
"""

import argparse
import fcntl
import glob
import importlib
import json
import os
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTO_ROOT = os.path.join(ROOT, "velorin")
OUT = os.path.join(ROOT, "build", "pyapi")

# Services the interface describes but other programs serve (the master
# gateway, the link towards it, the tenant side): this gateway answers their
# calls UNIMPLEMENTED with an empty message. qnex.err.Error has no calls; it
# only holds the messages of per-device errors.
NOT_SERVED = {"qnex.gateway.Gateway", "qnex.master.Master", "qnex.tenant.Tenant", "qnex.err.Error"}
NOT_SERVED_NOTE = "  (not served by this gateway: its calls answer UNIMPLEMENTED)"

# The per-device errors of a call on many devices come back in the trailer,
# about 30 bytes a device; gRPC's default limit (8 KiB) would turn a few
# hundred failures into RESOURCE_EXHAUSTED. 64 MiB holds millions of them.
MAX_METADATA_SIZE = 64 << 20


def generate():
    protos = sorted(glob.glob(os.path.join(PROTO_ROOT, "**", "*.proto"), recursive=True))
    stamp = os.path.join(OUT, ".stamp")
    newest = max(os.path.getmtime(p) for p in protos)
    os.makedirs(OUT, exist_ok=True)
    # Clients started at the same time generate once: the others wait here
    # and then find the stamp.
    with open(os.path.join(OUT, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(stamp) or os.path.getmtime(stamp) < newest:
            subprocess.run(["protoc", "--proto_path=" + PROTO_ROOT, "--python_out=" + OUT, "--grpc_python_out=" + OUT,
                            "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"] + protos, check=True)
            open(stamp, "w").close()
    return protos


def load_services(protos):
    """Imports every generated module; returns the service descriptors by full name."""
    sys.path.insert(0, OUT)
    services = {}
    for path in protos:
        module = os.path.relpath(path, PROTO_ROOT)[: -len(".proto")].replace(os.sep, ".") + "_pb2"
        desc = importlib.import_module(module).DESCRIPTOR
        for s in desc.services_by_name.values():
            services[s.full_name] = s
    return services


def kind(method):
    streams = (method.client_streaming if hasattr(method, "client_streaming") else False,
               method.server_streaming if hasattr(method, "server_streaming") else False)
    return {(False, False): "", (False, True): "server stream", (True, False): "client stream",
            (True, True): "bidirectional stream"}[streams]


def cmd_list(services, name):
    wanted = [name] if name else sorted(services)
    for full in wanted:
        if full not in services:
            print(f"no service {full}", file=sys.stderr)
            return 2
        print(full + (NOT_SERVED_NOTE if full in NOT_SERVED else ""))
        for m in services[full].methods:
            extra = kind(m)
            print(f"  {m.name}({m.input_type.name}) returns ({m.output_type.name})" +
                  (f"  [{extra}]" if extra else ""))
    return 0


def to_json(message):
    from google.protobuf import json_format
    return json_format.MessageToJson(message, preserving_proto_field_name=True, including_default_value_fields=True,
                                     indent=2)


def code_name(code):
    """The name of a numeric gRPC status code, as the per-device errors carry them."""
    import grpc
    names = {c.value[0]: c.name for c in grpc.StatusCode}
    return names.get(code, "UNKNOWN CODE")


def print_error(err, service_name):
    from google.rpc import status_pb2
    from service.err import err_pb2
    print(f"status {err.code().name}: {err.details()}", file=sys.stderr)
    if err.code().name == "UNIMPLEMENTED" and service_name in NOT_SERVED:
        print(f"  this gateway does not serve {service_name}", file=sys.stderr)
    # Calls on several devices carry their per-device errors in the trailer.
    for key, value in err.trailing_metadata() or ():
        if key != "grpc-status-details-bin":
            continue
        for detail in status_pb2.Status.FromString(value).details:
            multi = err_pb2.MultiErrorResponse()
            if detail.Unpack(multi):
                for entry in multi.deviceErrors:
                    print(f"  device {entry.deviceID}: code {entry.code} ({code_name(entry.code)}): {entry.msg}",
                          file=sys.stderr)


def cmd_call(services, args):
    import grpc
    from google.protobuf import json_format
    from google.protobuf.message_factory import MessageFactory

    service_name, _, method_name = args.method.lstrip("/").partition("/")
    service = services.get(service_name)
    method = service.methods_by_name.get(method_name) if service else None
    if method is None:
        print(f"no method {args.method}; see `client.py list`", file=sys.stderr)
        return 2
    if method.client_streaming:
        print(f"{args.method} takes a stream of requests, which this client does not send", file=sys.stderr)
        return 2

    factory = MessageFactory()
    request_class = factory.GetPrototype(method.input_type)
    response_class = factory.GetPrototype(method.output_type)
    text = sys.stdin.read() if args.request == "-" else (args.request or "{}")
    try:
        request = json_format.Parse(text, request_class())
    except (json_format.ParseError, json.JSONDecodeError) as e:
        print(f"invalid request for {method.input_type.full_name}: {e}", file=sys.stderr)
        return 2

    if bool(args.cert) != bool(args.key):
        print("--cert and --key go together", file=sys.stderr)
        return 2
    try:
        with open(args.ca, "rb") as f:
            root = f.read()
        chain = key = None
        if args.cert:
            with open(args.cert, "rb") as f:
                chain = f.read()
            with open(args.key, "rb") as f:
                key = f.read()
        creds = grpc.ssl_channel_credentials(root_certificates=root, private_key=key, certificate_chain=chain)
    except OSError as e:
        print(f"cannot read a certificate or key: {e}", file=sys.stderr)
        return 2
    channel = grpc.secure_channel(args.addr, creds, options=[("grpc.max_metadata_size", MAX_METADATA_SIZE)])
    path = f"/{service.full_name}/{method.name}"
    try:
        if method.server_streaming:
            call = channel.unary_stream(path, request_serializer=request_class.SerializeToString,
                                        response_deserializer=response_class.FromString)
            for response in call(request, timeout=args.timeout):
                print(to_json(response), flush=True)
        else:
            call = channel.unary_unary(path, request_serializer=request_class.SerializeToString,
                                       response_deserializer=response_class.FromString)
            print(to_json(call(request, timeout=60 if args.timeout is None else args.timeout)))
    except grpc.RpcError as e:
        print_error(e, service.full_name)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # `client.py list | head` ends quietly
    parser = argparse.ArgumentParser(description="Call the gateway's RPC interface over TLS.",
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    # The options go before or after the command; the ones after win.
    for p, default in ((parser, None), (argparse.ArgumentParser(add_help=False), argparse.SUPPRESS)):
        p.add_argument("--addr", default=default or "localhost:4000")
        p.add_argument("--ca", default=default or os.path.join(ROOT, "cert", "ca.crt"))
        p.add_argument("--cert", default=default)
        p.add_argument("--key", default=default)
        p.add_argument("--timeout", type=float, default=default)
        common = p
    sub = parser.add_subparsers(dest="command", required=True)
    lister = sub.add_parser("list", help="services and their calls", parents=[common])
    lister.add_argument("service", nargs="?")
    caller = sub.add_parser("call", help="one call", parents=[common])
    caller.add_argument("method", help="SERVICE/METHOD, e.g. qnex.device.Device/Reboot")
    caller.add_argument("request", nargs="?", help="the request as JSON ('-': standard input)")
    args = parser.parse_args()

    services = load_services(generate())
    if args.command == "list":
        return cmd_list(services, args.service)
    return cmd_call(services, args)


if __name__ == "__main__":
    sys.exit(main())
