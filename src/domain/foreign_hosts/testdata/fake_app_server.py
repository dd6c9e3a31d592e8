#!/usr/bin/env python3
# A stand-in for the Codex app-server in tests: answers the broker's requests with a fixed
# catalog, one JSON message per line, without "jsonrpc". The first argument picks a variant.
import json
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "ok"


def send(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def tool(name, title):
    return {"name": name, "title": title, "inputSchema": {"type": "object"},
            "outputSchema": {"type": "object"}, "annotations": {"readOnlyHint": True}}


for line in sys.stdin:
    message = json.loads(line)
    method = message.get("method")
    if "id" not in message:
        continue
    rid = message["id"]
    if method == "initialize":
        agent = {"agent-long": "codex-cli/0.149.1x", "agent-version": "codex-cli/0.149.2"}
        send({"id": rid, "result": {"userAgent": agent.get(mode, "codex-cli/0.149.1")}})
    elif method == "thread/start":
        send({"id": rid, "result": {"thread": {"id": "thr-1"}}})
    elif method == "app/installed":
        if mode == "notify-before-installed":
            send({"method": "thread/started", "params": {}})
        apps = [{"id": "calendar", "runtimeName": "Calendar", "enabled": True, "callable": True},
                {"id": "notes", "enabled": True, "callable": True}]
        if mode == "apps-101":
            apps = [{"id": "app%d" % i, "enabled": True, "callable": True} for i in range(101)]
        send({"id": rid, "result": {"apps": apps}})
    elif method == "app/read":
        summaries = [{"name": "list_events", "title": "List", "description": "Lists events",
                      "isEnabled": True, "isReadOnly": True},
                     {"name": "get_event", "title": None, "description": "One event"}]
        if mode == "long-tool-name":
            summaries.append({"name": "x" * 241, "description": "d"})
        if mode == "tool-extra-key":
            summaries[1]["icon"] = "x.png"
        if mode == "tool-enabled-null":
            summaries[1]["isEnabled"] = None
        notes = {"id": "notes", "name": "Notes", "description": None, "pluginDisplayNames": ["N"],
                 "toolSummaries": [{"name": "search_notes", "description": "Search"}]}
        if mode == "plugin-names-null":
            notes["pluginDisplayNames"] = None
        answer = {"apps": [
            {"id": "calendar", "name": "Calendar", "toolSummaries": summaries,
             "iconUrl": "https://example.test/c.png"},
            notes], "missingAppIds": []}
        if mode == "missing-ids-absent":
            del answer["missingAppIds"]
        send({"id": rid, "result": answer})
    elif method == "mcpServerStatus/list":
        servers = [
            {"name": "calendar_srv", "runtimeStatus": "connected", "authStatus": "oAuth",
             "tools": {"list_events": tool("list_events", "List events"),
                       "get_event": tool("get_event", "Get event")},
             "resources": [{"name": "cal", "uri": "cal://main", "mimeType": None}],
             "resourceTemplates": []},
            {"name": "notes_srv", "runtimeStatus": "disabled", "authStatus": "unsupported",
             "serverInfo": {"name": "notes", "version": "1.0"},
             "tools": {"search_notes": tool("search_notes", "Search")},
             "resources": [], "resourceTemplates": [{"uriTemplate": "n://{id}", "name": "n"}]}]
        if mode == "server-extra-key":
            servers[1]["colour"] = "red"
        if mode == "server-auth-lowercase":
            servers[0]["authStatus"] = "oauth"
        if mode == "server-status-absent":
            del servers[0]["runtimeStatus"]
            servers[1]["runtimeStatus"] = None
        if mode == "server-auth-absent":
            del servers[1]["authStatus"]
        if mode == "resource-extra-key":
            servers[0]["resources"][0]["extra"] = 1
        send({"id": rid, "result": {"data": servers,
                                    "nextCursor": "page-2" if mode == "cursor" else None}})
    else:
        send({"id": rid, "error": {"code": -32601, "message": "unknown method"}})
