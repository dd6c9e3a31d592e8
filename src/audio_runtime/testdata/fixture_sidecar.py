# A stand-in audio sidecar for the tests, standard library only. The mode comes from
# NUVRA_FIXTURE_SIDECAR_MODE: healthy, stub, unavailable (503), exit (ends at once), exit-late
# (ends at once, a process it leaves behind prints the last line a second later), killed (ends
# by a signal at once), starting.
import argparse
import http.server
import json
import os
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--portfile", required=True)
parser.add_argument("--runtime-dir", required=True)
parser.add_argument("--whisper-runner-root")
args = parser.parse_args()
mode = os.environ.get("NUVRA_FIXTURE_SIDECAR_MODE", "healthy")

# What the sidecar was started with, for the tests to read back.
with open(os.path.join(args.runtime_dir, "fixture-start.json"), "w") as out:
    json.dump({"argv": sys.argv, "parent": os.environ.get("NUVRA_PARENT_PID"),
               "ffmpeg": os.environ.get("NUVRA_AUDIO_FFMPEG")}, out)

if mode == "exit":
    print("fixture sidecar: model load failed", file=sys.stderr, flush=True)
    sys.exit(3)
if mode == "exit-late":
    if os.fork() == 0:
        import time
        time.sleep(1)
        print("fixture sidecar: model load failed", file=sys.stderr, flush=True)
        os._exit(0)
    os._exit(3)
if mode == "killed":
    import signal
    os.kill(os.getpid(), signal.SIGKILL)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path != "/healthz":
            self.send_response(404)
            self.end_headers()
            return
        if mode == "unavailable":
            self.send_response(503)
            self.end_headers()
            return
        body = {
            "status": "starting" if mode == "starting" else "running",
            "asr_model_loaded": True,
            "tts_model_loaded": True,
            "asr_backend_mode": "real",
            "tts_backend_mode": "stub" if mode == "stub" else "real",
            "asr_providers": ["sensevoice"],
            "model_capabilities": [{"model_id": "sensevoice-small", "capabilities": {
                "transcribe": {"timestamps": "segment", "languageHint": True,
                               "diarization": False, "languages": "any"}}}],
            "extra": {"ignored": True},
        }
        if mode == "healthy":
            body["message"] = "fixture ready"
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


    # POST /synthesize writes a file whose name the request's options give ("fixtureOutput",
    # speech.wav by default), with the first bytes of its container, and answers as the sidecar.
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        if self.path != "/synthesize":
            self.send_response(404)
            self.end_headers()
            return
        name = request.get("options", {}).get("fixtureOutput", "speech.wav")
        heads = {"wav": b"RIFF\x24\0\0\0WAVEfmt ", "mp3": b"ID3\x04\0\0\0\0\0\0",
                 "ogg": b"OggS\0\x02", "flac": b"fLaC\0\0\0\x22"}
        extension = name.rsplit(".", 1)[-1].lower()
        path = os.path.join(args.runtime_dir, name)
        with open(path, "wb") as out:
            out.write(heads.get(extension, b"") + bytes(48))
        reply = {"output_path": path, "duration_ms": 1200, "format": extension,
                 "model_id": "kokoro-82m-v1.1-zh"}
        # An engine that does not say how long its audio is ("fixtureOmitDuration").
        if request.get("options", {}).get("fixtureOmitDuration"):
            del reply["duration_ms"]
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
with open(args.portfile, "w") as out:
    out.write(str(args.port))
server.serve_forever()
