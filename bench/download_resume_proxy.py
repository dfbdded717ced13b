#!/usr/bin/env python3
"""A loopback HTTP proxy for the resume benchmark: forwards each request to the file server and
drops the connection every CUT_MIB of data sent to the client (counted over all connections), as
a link that keeps failing would. With --strip-range it removes Range and If-Range from the
requests, so the file server looks like one without range support.

Usage: download_resume_proxy.py LISTEN_PORT UPSTREAM_PORT CUT_MIB STATS_FILE [--strip-range]
STATS_FILE gets "bytes_to_client connections" after every connection.
"""
import asyncio
import sys

LISTEN, UPSTREAM, CUT = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) * 1024 * 1024
STATS = sys.argv[4]
STRIP = "--strip-range" in sys.argv[5:]
state = {"sent": 0, "next_cut": CUT, "connections": 0}


def write_stats():
    with open(STATS, "w") as f:
        f.write(f"{state['sent']} {state['connections']}\n")


def rewrite(head: bytes) -> bytes:
    lines = head.split(b"\r\n")
    kept = [lines[0]]
    for line in lines[1:]:
        name = line.split(b":", 1)[0].strip().lower()
        if name == b"connection" or (STRIP and name in (b"range", b"if-range")):
            continue
        kept.append(line)
    kept.append(b"Connection: close")  # one request per connection: the proxy stays simple
    return b"\r\n".join(kept) + b"\r\n\r\n"


async def handle(client_r, client_w):
    state["connections"] += 1
    up_w = None
    try:
        head = await client_r.readuntil(b"\r\n\r\n")
        up_r, up_w = await asyncio.open_connection("127.0.0.1", UPSTREAM)
        up_w.write(rewrite(head[:-4]))
        await up_w.drain()
        while True:
            data = await up_r.read(256 * 1024)
            if not data:
                break
            room = state["next_cut"] - state["sent"]
            if len(data) >= room:
                # The link drops here: send up to the cut, then close without a clean end.
                client_w.write(data[:room])
                await client_w.drain()
                state["sent"] += room
                state["next_cut"] += CUT
                client_w.transport.abort()
                return
            client_w.write(data)
            state["sent"] += len(data)
            await client_w.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        if up_w is not None:
            up_w.close()
        client_w.close()
        write_stats()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", LISTEN)
    write_stats()
    async with server:
        await server.serve_forever()


asyncio.run(main())
