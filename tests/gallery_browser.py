#!/usr/bin/env python3
"""The gallery page of a real extraction in a real browser.

Extracts a sample set of three discs (one of them in a folder whose name holds <, & and ")
and opens its index.html in headless Chromium, driven over --remote-debugging-pipe with the
standard library only. Checks that every picture the manifest records is on the page and decoded
with the manifest's width and height, that every link leads to a file or an anchor that exists,
that the odd folder name is shown as it is, and that a screenshot shows the test cards.

    gallery_browser.py VMXART MAKE_SAMPLE_DISC WORK_DIR

Prints "skipped: ..." and succeeds where no Chromium is found (CHROMIUM, or chromium on PATH).
"""
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zlib

ODD_NAME = 'disc <2> & "two"'
TIMEOUT = 120


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


class Browser:
    """One Chromium process and one page, spoken to through the debugging pipe."""

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        flags = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1280,1024",
                 "--remote-debugging-pipe", "about:blank"]
        # Chromium's sandbox will not start as root; users run it with the sandbox.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.insert(1, "--no-sandbox")

        # Chromium reads the pipe on descriptor 3 and writes on 4. Copied away first, so that
        # neither end is closed by the other's move.
        def fds():
            reads, writes = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(reads, 3)
            os.dup2(writes, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        self.process = subprocess.Popen(flags, preexec_fn=fds, close_fds=False,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        want = self.next_id
        while True:
            reply = self.receive()
            if reply.get("id") == want:
                if "error" in reply:
                    fail("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def receive(self):
        deadline = time.monotonic() + TIMEOUT
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.from_browser], [], [], max(left, 0))
            if not ready:
                fail("no answer from Chromium within %d s" % TIMEOUT)
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                fail("Chromium closed the pipe (exit status %s)" % self.process.poll())
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def wait_event(self, method):
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self.receive())

    def open_page(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Page.enable")
        self.send("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression,
                                                "awaitPromise": True, "returnByValue": True})
        if "exceptionDetails" in result:
            fail("script failed: %s" % result["exceptionDetails"])
        return result["result"]["value"]

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except SystemExit:
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# Every image made eager and decoded, every link and anchor: what the page holds once shown.
INSPECT = r"""
(async () => {
  const images = [...document.images];
  for (const img of images) img.loading = "eager";
  await Promise.all(images.map(img => img.decode().catch(() => null)));
  const links = [...document.querySelectorAll("a[href]")].map(a => {
    const raw = a.getAttribute("href");
    return {raw: raw, url: a.href,
            anchor: raw.startsWith("#") ? document.getElementById(raw.slice(1)) !== null : null};
  });
  return {
    images: images.map(img => ({src: img.getAttribute("src"), complete: img.complete,
                                width: img.naturalWidth, height: img.naturalHeight})),
    links: links,
    discs: [...document.querySelectorAll("h2 .where")].map(e => e.textContent),
    scripts: document.scripts.length,
  };
})()
"""


def png_pixels(data):
    """Width, height and rows of RGB triples of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("the screenshot is no PNG")
    at, idat = 8, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            depth, colour = body[8], body[9]
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    if depth != 8 or colour not in (2, 6):
        fail("screenshot PNG of depth %d colour type %d" % (depth, colour))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = previous[x]
            c = previous[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, height, rows, bpp


def check_screenshot(data):
    width, height, rows, bpp = png_pixels(data)
    yellow = cyan = 0
    colours = set()
    for line in rows[::2]:
        for x in range(0, width * bpp, bpp * 2):
            r, g, b = line[x], line[x + 1], line[x + 2]
            colours.add((r, g, b))
            if r > 230 and g > 230 and b < 40:
                yellow += 1
            elif r < 40 and g > 230 and b > 230:
                cyan += 1
    # The corner marks of the test cards: a page without its pictures has neither.
    if yellow < 50 or cyan < 50 or len(colours) < 32:
        fail("the screenshot looks blank: %d yellow, %d cyan samples, %d colours"
             % (yellow, cyan, len(colours)))


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    vmxart, make_sample, work = sys.argv[1:]
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    if not chromium:
        print("skipped: chromium is not installed (apt-get install chromium, or set CHROMIUM)")
        return 0
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    sets = os.path.join(work, "set")
    subprocess.run([make_sample, "--set", "3", sets], check=True, stdout=subprocess.DEVNULL)
    odd = os.path.join(sets, ODD_NAME)
    os.rename(os.path.join(sets, "disc2"), odd)
    out = os.path.join(work, "out")
    discs = [os.path.join(sets, "disc1"), odd, os.path.join(sets, "disc3")]
    run = subprocess.run([vmxart, "extract", "-q", "--palette", "act,gpl,pal", "-o", out] + discs,
                         capture_output=True, text=True)
    if run.returncode != 0:
        fail("vmxart extract: status %d\n%s" % (run.returncode, run.stderr))
    with open(os.path.join(out, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    expected = {}
    for disc in manifest["discs"]:
        for archive in disc["archives"]:
            for p in archive["pictures"]:
                expected[p["file"]["name"]] = (p["width"], p["height"])
    if len(expected) != 63:
        fail("the manifest records %d pictures, not the sample set's 63" % len(expected))

    page = "file://" + urllib.request.pathname2url(os.path.abspath(os.path.join(out, "index.html")))
    with tempfile.TemporaryDirectory(dir=work) as profile:
        browser = Browser(chromium, profile)
        try:
            browser.open_page(page)
            seen = browser.evaluate(INSPECT)
            # The top of the page at half size: enough to see the first rows of thumbnails.
            shot = browser.send("Page.captureScreenshot", {
                "format": "png",
                "clip": {"x": 0, "y": 0, "width": 1280, "height": 1024, "scale": 0.5}})
        finally:
            browser.close()

    problems = []
    if seen["scripts"] != 0:
        problems.append("the page holds %d scripts" % seen["scripts"])
    shown = {}
    for img in seen["images"]:
        name = urllib.parse.unquote(img["src"])
        if not img["complete"] or img["width"] == 0:
            problems.append("not decoded: " + name)
        shown[name] = (img["width"], img["height"])
    for name, size in sorted(expected.items()):
        if name not in shown:
            problems.append("not on the page: " + name)
        elif shown[name] != size:
            problems.append("%s decoded as %dx%d, the manifest says %dx%d"
                            % ((name,) + shown[name] + size))
    for name in sorted(set(shown) - set(expected)):
        problems.append("on the page but not in the manifest: " + name)
    for link in seen["links"]:
        if link["anchor"] is not None:
            if not link["anchor"]:
                problems.append("no anchor for " + link["raw"])
            continue
        parsed = urllib.parse.urlparse(link["url"])
        path = urllib.request.url2pathname(parsed.path)
        if parsed.scheme != "file" or not os.path.isfile(path):
            problems.append("broken link: " + link["raw"])
        elif not os.path.abspath(path).startswith(os.path.abspath(out) + os.sep):
            problems.append("link out of the output folder: " + link["raw"])
    if not any(text.startswith(odd) for text in seen["discs"]):
        problems.append("the folder name is not shown as it is: %r" % seen["discs"])
    if problems:
        fail("\n".join(problems))
    check_screenshot(base64.b64decode(shot["data"]))
    print("gallery: %d pictures shown at their sizes, %d links, screenshot not blank"
          % (len(shown), len(seen["links"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
