#!/usr/bin/python3
"""Asks the local network for the link v2 service of one desktop by its instance name
(python3-zeroconf, an independent mDNS implementation) until it answers with the desktop's id,
and prints what it found as one JSON line, or {} when nothing answered within the seconds
given."""
import json
import sys
import time

from zeroconf import Zeroconf

TYPE = "_nuvra-link._tcp.local."
wanted_id = sys.argv[1]
wanted_name = sys.argv[2]
limit = float(sys.argv[3])
found = {}

zc = Zeroconf()
end = time.time() + limit
while not found and time.time() < end:
    name = "%s.%s" % (wanted_name, TYPE)
    info = zc.get_service_info(TYPE, name, 2000)
    if info is None:
        continue
    props = [[k.decode(), (v or b"").decode()] for k, v in info.properties.items()]
    if dict(props).get("id") == wanted_id:
        found = {"name": name, "server": info.server, "port": info.port, "txt": props,
                 "addresses": info.parsed_addresses()}
zc.close()
print(json.dumps(found), flush=True)
