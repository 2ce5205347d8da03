"""A loopback emulation of the remote plate-solving API for tests: it answers login, upload,
submission and job polls, runs astrometry.net's solve-field on the uploaded image and serves the
solution header as wcs_file. Binds 127.0.0.1 only, prints its port, and stops by itself after
the given number of seconds."""

import email.parser
import email.policy
import json
import os
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WORK = tempfile.mkdtemp(prefix="solve-field-api-")
STATE = {"done": False, "solved": False}


def solve(path, options):
    arguments = ["solve-field", "--overwrite", "--no-plots", "--no-verify", "--cpulimit", "30",
                 "--dir", os.path.join(WORK, "out"), "--new-fits", "none", "--corr", "none",
                 "--rdls", "none", "--match", "none", "--solved", "none", "--index-xyls", "none",
                 "--temp-axy"]
    if "scale_est" in options:
        scale = float(options["scale_est"])
        arguments += ["--scale-units", "arcsecperpix", "--scale-low", str(scale * 0.9),
                      "--scale-high", str(scale * 1.1)]
    arguments.append(path)
    subprocess.run(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=50)
    STATE["solved"] = os.path.exists(os.path.join(WORK, "out", "image.wcs"))
    STATE["done"] = True


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/api/login":
            self.reply(200, {"status": "success", "session": "loopback-session"})
            return
        if self.path != "/api/upload":
            self.reply(404, {})
            return
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
        options, image = {}, None
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            if name == "request-json":
                options = json.loads(part.get_content())
            elif name == "file":
                image = part.get_payload(decode=True)
        if image is None or options.get("session") != "loopback-session":
            self.reply(200, {"status": "error"})
            return
        path = os.path.join(WORK, "image.fits")
        with open(path, "wb") as f:
            f.write(image)
        threading.Thread(target=solve, args=(path, options), daemon=True).start()
        self.reply(200, {"status": "success", "subid": 1})

    def do_GET(self):
        if self.path == "/api/submissions/1":
            if STATE["done"]:
                self.reply(200, {"jobs": [1], "job_calibrations": [], "processing_finished": "yes"})
            else:
                self.reply(200, {"jobs": [], "job_calibrations": []})
        elif self.path == "/api/jobs/1":
            self.reply(200, {"status": "success" if STATE["solved"] else "failure"})
        elif self.path == "/wcs_file/1":
            with open(os.path.join(WORK, "out", "image.wcs"), "rb") as f:
                self.reply(200, f.read(), "application/fits")
        else:
            self.reply(404, {})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Timer(float(sys.argv[1]) if len(sys.argv) > 1 else 90, server.shutdown).start()
server.serve_forever()
