#!/usr/bin/python3
"""Looks on the local network for the link v2 service of one desktop, by its id and the start
of its instance name (python3-zeroconf, an independent mDNS implementation), and prints what it
found as one JSON line, or {} when nothing answered within the seconds given."""
import json
import sys
import time

from zeroconf import ServiceBrowser, Zeroconf

TYPE = "_nuvra-link._tcp.local."
wanted_id = sys.argv[1]
wanted_name = sys.argv[2]
limit = float(sys.argv[3])
found = {}


class Listener:
    def add_service(self, zc, type_, name):
        if not name.startswith(wanted_name):
            return
        info = zc.get_service_info(type_, name, 3000)
        if info is None:
            return
        props = [[k.decode(), (v or b"").decode()] for k, v in info.properties.items()]
        if dict(props).get("id") != wanted_id:
            return
        found.update({"name": name, "server": info.server, "port": info.port, "txt": props,
                      "addresses": info.parsed_addresses()})

    def update_service(self, zc, type_, name):
        pass

    def remove_service(self, zc, type_, name):
        pass


zc = Zeroconf()
ServiceBrowser(zc, TYPE, Listener())
end = time.time() + limit
while not found and time.time() < end:
    time.sleep(0.1)
zc.close()
print(json.dumps(found), flush=True)
