#!/usr/bin/env python3
"""A gateway that answers discovery and serves its description, but never
answers a control request: each SOAP request is read, logged and left
hanging until the client gives up.

Usage: stall_gateway.py ADDRESS HTTP_PORT LIFETIME_SECONDS
Prints "ready" once it listens, then one line per request it received.
It ends by itself after LIFETIME_SECONDS.
"""
import re
import socket
import struct
import sys
import threading
import time

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
DEVICE_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
UUID = "uuid:6d766b73-7374-616c-6c67-617465776179"
# A client that keeps a request open longer than this is not waiting for us.
HOLD_SECONDS = 60

ROOT_DESC = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>stall gateway</friendlyName>
<UDN>{uuid}</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>{uuid}-1</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>{uuid}-2</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
""".format(uuid=UUID).encode()

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


def search_socket(address):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("", SSDP_PORT))
    membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(address))
    udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    udp.settimeout(0.5)
    return udp


def answer_searches(udp, address, http_port, deadline):
    reply = (
        "HTTP/1.1 200 OK\r\n"
        "CACHE-CONTROL: max-age=120\r\n"
        f"ST: {DEVICE_TYPE}\r\n"
        f"USN: {UUID}::{DEVICE_TYPE}\r\n"
        "EXT:\r\n"
        "SERVER: Linux UPnP/1.1 stall/1.0\r\n"
        f"LOCATION: http://{address}:{http_port}/rootDesc.xml\r\n"
        "\r\n"
    ).encode()
    while time.monotonic() < deadline:
        try:
            data, peer = udp.recvfrom(2048)
        except socket.timeout:
            continue
        if data.startswith(b"M-SEARCH") and (DEVICE_TYPE.encode() in data or b"ssdp:all" in data):
            say(f"search from {peer[0]}:{peer[1]}")
            udp.sendto(reply, peer)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head.decode("latin-1"), body.decode("latin-1")


def arguments(body):
    """The request's New* arguments as " Name=value" pairs, in their order."""
    pairs = re.findall(r"<(New[A-Za-z]+)>([^<]*)</\1>|<(New[A-Za-z]+)\s*/>", body)
    text = ""
    for name, value, empty in pairs:
        text += f" {name or empty}={value}"
    return text


def serve(conn, peer):
    conn.settimeout(HOLD_SECONDS)
    try:
        request = read_request(conn)
        if request is None:
            return
        head, body = request
        request_line = head.split("\r\n")[0]
        if request_line.startswith("GET ") and "/rootDesc.xml" in request_line:
            say(f"description to {peer[0]}")
            conn.sendall(
                b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                + f"Content-Length: {len(ROOT_DESC)}\r\n\r\n".encode()
                + ROOT_DESC
            )
            return
        action = ""
        for line in head.split("\r\n"):
            if line.lower().startswith("soapaction:"):
                action = line.split("#")[-1].strip().strip('"')
        say(f"control {action} from {peer[0]} held{arguments(body)}")
        # Hold the request without a byte of answer until the client closes.
        while conn.recv(4096):
            pass
        say(f"control {action} from {peer[0]} closed by client")
    except (socket.timeout, OSError):
        pass
    finally:
        conn.close()


def main():
    address, http_port, lifetime = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    deadline = time.monotonic() + lifetime
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, http_port))
    listener.listen(16)
    listener.settimeout(0.5)
    udp = search_socket(address)
    threading.Thread(target=answer_searches, args=(udp, address, http_port, deadline), daemon=True).start()
    say("ready")
    while time.monotonic() < deadline:
        try:
            conn, peer = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, peer), daemon=True).start()


if __name__ == "__main__":
    main()
