#!/usr/bin/python3
"""Probe of many status streams that are never read.

    /usr/bin/python3 bench/streams.py [--gateway BIN] [--count N] [--max-streams M] [--channels C]

Starts the gateway (default build/release/relvane, else build/asan/relvane) with a fresh CA and
server certificate on free loopback ports, then:

  1. idle: its threads and RSS (/proc/<pid>/status) after a few GetInfo calls;
  2. opens N SubscribeStatus streams (queue size 1) over C channels and never reads them; waits
     for every stream's headers or its refusal;
  3. with the streams open: threads, RSS, and the GetInfo latency (median and worst of 20 calls);
  4. cancels every stream and measures threads and RSS again.

--max-streams sets rpc_server.max_streams (0: left out, the gateway's default of 4,096); streams
past it are counted as refused with their status. Everything runs on 127.0.0.1 only. The client
is Python's asyncio gRPC: no thread per stream on this side either.
"""

import argparse
import asyncio
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import grpc
import grpc.aio

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def make_certs(d):
    os.makedirs(d)
    run = lambda *a: subprocess.run(a, cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca_key.pem", "-out", "ca.crt", "-days", "2", "-subj", "/CN=probe CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server_key.pem", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca_key.pem",
        "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf")


def start_gateway(binary, work, max_streams):
    rpc, dev, ssl = free_ports(3)
    cert = os.path.join(work, "cert")
    make_certs(cert)
    rpc_server = {"ip": "localhost", "port": rpc, "max_recv_size": 75497472}
    if max_streams:
        rpc_server["max_streams"] = max_streams
    config = {
        "cert": {"dir": cert, "ca_cert": "ca.crt", "ca_key": "ca_key.pem", "server_cert": "server.crt",
                 "server_key": "server_key.pem", "master_ca_cert": "master_ca.crt",
                 "gateway_cert": "gateway.crt", "gateway_key": "gateway_key.pem"},
        "device_server": {"ip": "127.0.0.1", "port": dev, "ssl_port": ssl, "reconnect_interval": 30000},
        "timeout": {"cmd": 5000, "long_cmd": 10000, "input_cmd": 10000, "face_input_cmd": 60000,
                    "upgrade_cmd": 30000, "keep_alive": 32000},
        "rpc_server": rpc_server,
        "master_gateway": {"use": False, "ip": "", "port": 4010},
        "log": {"level": 1, "use_file": False, "filename": os.path.join(work, "logs/sdk"), "max_size_MB": 100,
                "max_days": 30, "max_backups": 100},
    }
    path = os.path.join(work, "config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    log = open(os.path.join(work, "gateway.log"), "w")
    proc = subprocess.Popen([binary, "-f", path], cwd=work, stdout=log, stderr=subprocess.STDOUT)
    with open(os.path.join(cert, "ca.crt"), "rb") as f:
        ca = f.read()
    return proc, rpc, ca


def channel(port, ca):
    creds = grpc.ssl_channel_credentials(root_certificates=ca)
    opts = [("grpc.ssl_target_name_override", "localhost"), ("grpc.use_local_subchannel_pool", 1)]
    return grpc.aio.secure_channel(f"127.0.0.1:{port}", creds, options=opts)


async def get_info(ch):
    call = ch.unary_unary("/qnex.admin.Admin/GetInfo")
    start = time.perf_counter()
    await call(b"", timeout=30)
    return (time.perf_counter() - start) * 1000


async def probe(args, proc, port, ca):
    pid = proc.pid
    admin = channel(port, ca)
    for _ in range(100):
        try:
            await get_info(admin)
            break
        except grpc.aio.AioRpcError:
            await asyncio.sleep(0.2)
    for _ in range(5):
        await get_info(admin)
    idle_threads, idle_rss = proc_status(pid, "Threads"), proc_status(pid, "VmRSS")
    print(f"idle: {idle_threads} threads, RSS {idle_rss / 1024:.1f} MiB")

    chans = [channel(port, ca) for _ in range(args.channels)]
    request = bytes([0x08, 0x01])  # SubscribeStatusRequest{queueSize: 1}
    calls = []
    start = time.perf_counter()
    for i in range(args.count):
        stream = chans[i % len(chans)].unary_stream("/qnex.connect.Connect/SubscribeStatus")
        calls.append(stream(request))
    await asyncio.gather(*(c.initial_metadata() for c in calls))
    await asyncio.sleep(1)
    opened = time.perf_counter() - start
    refused = {}
    for c in calls:
        if c.done():
            code = await c.code()
            refused[code] = refused.get(code, 0) + 1
    open_streams = args.count - sum(refused.values())
    threads, rss = proc_status(pid, "Threads"), proc_status(pid, "VmRSS")
    times = [await get_info(admin) for _ in range(20)]
    print(f"{args.count} streams asked for in {opened:.1f} s: {open_streams} open, refused: "
          + (", ".join(f"{n} {code.name}" for code, n in refused.items()) or "none"))
    if refused:
        sample = next(c for c in calls if c.done())
        print(f"  refusal text: {await sample.details()!r}")
    print(f"with the streams open: {threads} threads, RSS {rss / 1024:.1f} MiB "
          f"(+{(rss - idle_rss) / 1024:.1f} MiB above idle, {(rss - idle_rss) / max(open_streams, 1):.2f} KiB per stream)")
    print(f"GetInfo meanwhile: median {statistics.median(times):.1f} ms, worst {max(times):.1f} ms (20 calls)")

    for c in calls:
        c.cancel()
    await asyncio.sleep(3)
    print(f"after cancelling: {proc_status(pid, 'Threads')} threads, RSS {proc_status(pid, 'VmRSS') / 1024:.1f} MiB")
    for ch in chans + [admin]:
        await ch.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--gateway")
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--max-streams", type=int, default=0)
    p.add_argument("--channels", type=int, default=4)
    args = p.parse_args()
    binary = args.gateway
    if not binary:
        for kind in ("release", "asan"):
            candidate = os.path.join(ROOT, "build", kind, "relvane")
            if os.path.exists(candidate):
                binary = candidate
                break
    if not binary:
        sys.exit("no gateway binary: build one or give --gateway")
    binary = os.path.abspath(binary)
    print(f"gateway: {binary}")
    work = tempfile.mkdtemp(prefix="relvane-streams-")
    proc, port, ca = start_gateway(binary, work, args.max_streams)
    try:
        asyncio.run(probe(args, proc, port, ca))
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
