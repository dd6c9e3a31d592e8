# Serves model files from a folder on a loopback port for the download tests. A path under
# /partial/ promises the whole file but sends half of it and closes.
import http.server
import os
import sys

root, port = sys.argv[1], int(sys.argv[2])


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        partial = self.path.startswith("/partial/")
        name = self.path[len("/partial/"):] if partial else self.path.lstrip("/")
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            self.send_response(404)
            self.end_headers()
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2] if partial else data)
        self.wfile.flush()


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
