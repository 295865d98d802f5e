#!/usr/bin/python3
"""A small command-line client of the gateway's RPC interface.

The Python modules are generated from velorin/ into build/pyapi on first use
(protoc with the gRPC Python plugin), so nothing generated is kept in the tree.

    python3 tools/client/client.py info
    python3 tools/client/client.py devices
    python3 tools/client/client.py pending
    python3 tools/client/client.py allow-all
    python3 tools/client/client.py connect 127.0.0.1 51211 [--ssl]
    python3 tools/client/client.py reboot 1001 1002
    python3 tools/client/client.py watch

Options: --addr HOST:PORT (default localhost:4000), --ca PATH (default cert/ca.crt).
"""

import argparse
import glob
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTO_ROOT = os.path.join(ROOT, "velorin")
OUT = os.path.join(ROOT, "build", "pyapi")


def generate():
    protos = sorted(glob.glob(os.path.join(PROTO_ROOT, "**", "*.proto"), recursive=True))
    stamp = os.path.join(OUT, ".stamp")
    newest = max(os.path.getmtime(p) for p in protos)
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= newest:
        return
    os.makedirs(OUT, exist_ok=True)
    subprocess.run(["protoc", "--proto_path=" + PROTO_ROOT, "--python_out=" + OUT, "--grpc_python_out=" + OUT,
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"] + protos, check=True)
    open(stamp, "w").close()


def main():
    parser = argparse.ArgumentParser(description="Call the gateway over TLS.")
    parser.add_argument("--addr", default="localhost:4000")
    parser.add_argument("--ca", default=os.path.join(ROOT, "cert", "ca.crt"))
    parser.add_argument("command", choices=["info", "devices", "pending", "allow-all", "connect", "reboot", "watch"])
    parser.add_argument("rest", nargs="*")
    parser.add_argument("--ssl", action="store_true", help="connect: use TLS towards the device")
    args = parser.parse_args()

    generate()
    sys.path.insert(0, OUT)
    import grpc
    from google.rpc import status_pb2
    from service.admin import admin_pb2, admin_pb2_grpc
    from service.connect import connect_pb2, connect_pb2_grpc
    from service.device import device_pb2, device_pb2_grpc
    from service.err import err_pb2

    with open(args.ca, "rb") as f:
        creds = grpc.ssl_channel_credentials(root_certificates=f.read())
    channel = grpc.secure_channel(args.addr, creds)
    admin = admin_pb2_grpc.AdminStub(channel)
    connect = connect_pb2_grpc.ConnectStub(channel)
    device = device_pb2_grpc.DeviceStub(channel)

    try:
        if args.command == "info":
            print(admin.GetInfo(admin_pb2.GetInfoRequest(), timeout=10))
        elif args.command == "devices":
            print(connect.GetDeviceList(connect_pb2.GetDeviceListRequest(), timeout=10))
        elif args.command == "pending":
            print(connect.GetPendingList(connect_pb2.GetPendingListRequest(), timeout=10))
        elif args.command == "allow-all":
            connect.SetAcceptFilter(connect_pb2.SetAcceptFilterRequest(
                filter=connect_pb2.AcceptFilter(allowAll=True)), timeout=10)
            print(connect.GetAcceptFilter(connect_pb2.GetAcceptFilterRequest(), timeout=10))
        elif args.command == "connect":
            ip, port = args.rest[0], int(args.rest[1])
            print(connect.Connect(connect_pb2.ConnectRequest(
                connectInfo=connect_pb2.ConnectInfo(IPAddr=ip, port=port, useSSL=args.ssl)), timeout=30))
        elif args.command == "reboot":
            ids = [int(x) for x in args.rest]
            print(device.RebootMulti(device_pb2.RebootMultiRequest(deviceIDs=ids), timeout=30))
        elif args.command == "watch":
            for change in connect.SubscribeStatus(connect_pb2.SubscribeStatusRequest(queueSize=16)):
                print(change, flush=True)
    except grpc.RpcError as e:
        print(f"status {e.code().name}: {e.details()}", file=sys.stderr)
        # Calls on several devices carry their per-device errors in the trailer.
        for key, value in e.trailing_metadata() or ():
            if key == "grpc-status-details-bin":
                status = status_pb2.Status.FromString(value)
                for detail in status.details:
                    multi = err_pb2.MultiErrorResponse()
                    if detail.Unpack(multi):
                        for entry in multi.deviceErrors:
                            print(f"  device {entry.deviceID}: code {entry.code}: {entry.msg}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
