"""What the window tests need: a virtual display, a session bus with an unlocked keyring, an
installation of velmora with its own velmora.conf, home and runtime folders, and a WebDriver
session (WebKitWebDriver) that starts the real program, or attaches to one already running,
and drives its page.

    with Desktop() as desk:                      # Xvfb, D-Bus, gnome-keyring
        desk.on_screen((255, 0, 170))            # pixels of that colour on the display
        inst = VelmoraInstallation(certs, service_port)
        with desk.driver(inst, args=["-t", "x"]) as page:
            page.call("App.GetAppToken()")       # runs in the page, returns the promise's value
            page.screenshot("name")              # saved under the artefact folder
        with desk.attach(port) as page:          # a velmora that another program started
            ...                                  # with inspector_env(port)
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from tallyd_harness import free_port, wait_until  # noqa: E402,F401

SOURCE = os.environ.get("TALLY_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
BUILD = os.environ.get("TALLY_BUILD_DIR", os.path.join(SOURCE, "build"))
VELMORA = os.environ.get("VELMORA", os.path.join(BUILD, "desktop", "velmora"))
ARTEFACTS = os.environ.get("TALLY_ARTEFACTS", os.path.join(BUILD, "artefacts"))


def inspector_env(port):
    """The environment under which a velmora that another program starts lets a WebDriver
    session attach (Desktop.attach) on 127.0.0.1:port."""
    return {"VELMORA_AUTOMATION": "1", "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}"}


class Desktop:
    """A private X display and session bus; `keyring` adds an unlocked Secret Service."""

    def __init__(self, keyring=True):
        self.keyring = keyring
        self.dir = tempfile.mkdtemp(prefix="velmora-desktop-")
        self.procs = []
        self.env = {}

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        # Xvfb picks a free display itself and names it on a pipe: tests running side by side
        # never race for one.
        read_end, write_end = os.pipe()
        # -fbdir: the screen's pixels are also a file (XWD), read by on_screen(); -nocursor:
        # the pointer, drawn into those pixels, would stand in the middle of every screenshot.
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "1400x1000x24", "-nolisten", "tcp", "-nocursor", "-fbdir", self.dir],
                                pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.procs.append(xvfb)
        with os.fdopen(read_end) as named:
            number = named.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "DISPLAY": f":{number}",
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            # Software rendering: no GPU on the test machines.
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1"], capture_output=True, text=True, check=True,
                             env=self.env)
        address, pid = bus.stdout.split("\n")[:2]
        self.bus_pid = int(pid)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()
        if self.keyring:
            # A fresh login keyring, unlocked with a password given on standard input.
            keyring = subprocess.Popen(
                ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=self.env)
            keyring.stdin.write(b"velmora-test-keyring")
            keyring.stdin.close()
            self.procs.append(keyring)
            wait_until(lambda: self._bus_has("org.freedesktop.secrets"), what="Secret Service")

    def _screen(self):
        """The display's pixels as the X server holds them (Xvfb -fbdir: an XWD file): width,
        height and rows of 32-bit pixels, blue, green, red and a byte that is not colour."""
        with open(os.path.join(self.dir, "Xvfb_screen0"), "rb") as f:
            xwd = f.read()
        # A header of 32-bit big-endian fields, the colour map, then the pixels.
        fields = struct.unpack(">25I", xwd[:100])
        header, width, height, byte_order = fields[0], fields[4], fields[5], fields[7]
        bits, line, colours = fields[11], fields[12], fields[19]
        if bits != 32 or byte_order != 0 or line != 4 * width:
            raise AssertionError(f"unexpected screen format: {bits} bits, byte order {byte_order}")
        start = header + 12 * colours
        return width, height, xwd[start:start + line * height]

    def on_screen(self, rgb):
        """How many pixels of the display show exactly the colour `rgb` (red, green, blue): what
        a person would see, not what the page's DOM says."""
        pixels = self._screen()[2]
        wanted = b"(?=" + re.escape(bytes(reversed(rgb))) + b")"
        return sum(1 for m in re.finditer(wanted, pixels) if m.start() % 4 == 0)

    def save_screen(self, path):
        """The whole display as a PNG file at `path`."""
        width, height, pixels = self._screen()
        rows = bytearray()
        for y in range(height):
            row = pixels[4 * width * y:4 * width * (y + 1)]
            rgb = bytearray(3 * width)
            rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
            rows += b"\0" + rgb  # filter: none

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data)))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))

    def _bus_has(self, name):
        done = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                              capture_output=True, text=True, env=self.env)
        return f'"{name}"' in done.stdout

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if getattr(self, "bus_pid", None):
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def driver(self, installation, args=(), env=None):
        return PageDriver(self, installation, list(args), env or {})

    def attach(self, port):
        """A WebDriver session in a velmora that is already running with inspector_env(port)."""
        return PageDriver(self, None, [], {}, target=f"127.0.0.1:{port}")

    def run_velmora(self, installation, args=(), timeout=60, env=None):
        """velmora started without WebDriver; waits for it to end and returns the finished
        process (stdout and stderr as text)."""
        full = dict(self.env, **installation.env(), **(env or {}))
        return subprocess.run([installation.exe, *args], capture_output=True, text=True,
                              timeout=timeout, env=full)

    def start_velmora(self, installation, args=(), env=None):
        full = dict(self.env, **installation.env(), **(env or {}))
        return subprocess.Popen([installation.exe, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=full)


class VelmoraInstallation:
    """velmora in a folder of its own with velmora.conf pointing at a local API, and a runtime
    folder of its own (where the single-instance lock lives)."""

    def __init__(self, certs, service_port, conf_extra=""):
        self.dir = tempfile.mkdtemp(prefix="velmora-inst-")
        self.exe = os.path.join(self.dir, "velmora")
        shutil.copy2(VELMORA, self.exe)
        shutil.copytree(os.path.join(certs, "cert"), os.path.join(self.dir, "cert"))
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.runtime, mode=0o700)
        with open(os.path.join(self.dir, "velmora.conf"), "w") as f:
            f.write(f"service_port = {service_port}\n{conf_extra}")

    def env(self):
        return {"XDG_RUNTIME_DIR": self.runtime}

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"  # the W3C name of an element reference


class WebDriverError(AssertionError):
    pass


class PageDriver:
    """One WebKitWebDriver and one session: the driver starts velmora (with -automation), or
    attaches to a running one (`target`), and the page is driven through the W3C WebDriver
    protocol."""

    def __init__(self, desktop, installation, args, env, target=None):
        self.desktop = desktop
        self.installation = installation
        self.args = args
        self.env = env
        self.target = target
        self.port = free_port()
        folder = installation.dir if installation else desktop.dir
        self.out_path = os.path.join(folder, f"driver-{self.port}.out")
        self.session = None
        self.proc = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        env = dict(self.desktop.env, **(self.installation.env() if self.installation else {}),
                   **self.env)
        self.out = open(self.out_path, "w")
        command = ["WebKitWebDriver", f"--port={self.port}"]
        if self.target:
            command.append(f"--target={self.target}")
        self.proc = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        wait_until(lambda: self._listening(), what="WebKitWebDriver")
        caps = {"capabilities": {}} if self.target else {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.installation.exe,
                                         "args": ["-automation", *self.args]}}}}
        self.session = self._request("POST", "/session", caps)["sessionId"]
        self.started = time.monotonic()
        wait_until(lambda: self.execute("return document.readyState") == "complete",
                   what="page loaded")

    def _listening(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def _request(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}")

    def _session(self, method, what, body=None, timeout=120):
        return self._request(method, f"/session/{self.session}{what}", body, timeout)

    def execute(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def call(self, expression, timeout=60):
        """Evaluates a promise-returning expression in the page and returns its value; a
        rejected promise raises WebDriverError with the rejection's text."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"Promise.resolve().then(() => {expression})"
                  ".then((v) => done({ok: v}), (e) => done({error: String(e && e.message || e)}));")
        self._session("POST", "/timeouts", {"script": timeout * 1000})
        result = self._session("POST", "/execute/async", {"script": script, "args": []},
                               timeout=timeout + 30)
        if "error" in result:
            raise WebDriverError(result["error"])
        return result.get("ok")

    def find(self, css):
        element = self._session("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(element.values()))

    def find_text(self, text, tag="*"):
        xpath = f"//{tag}[normalize-space(.)={json.dumps(text)}]"
        element = self._session("POST", "/element", {"using": "xpath", "value": xpath})
        return next(iter(element.values()))

    def click(self, element):
        self._session("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self._session("POST", f"/element/{element}/value", {"text": text})

    def switch_to_frame(self, element=None):
        """Later scripts run in the frame of this iframe element; None: the top frame again."""
        if element is None:
            self._session("POST", "/frame", {"id": None})
        else:
            self._session("POST", "/frame", {"id": {ELEMENT_KEY: element}})

    # The page as a person sees it.
    def visible(self, css):
        return self.execute("const e = document.querySelector(arguments[0]);"
                            "return !!e && e.getClientRects().length > 0", css)

    def text(self, css):
        return self.execute("const e = document.querySelector(arguments[0]);"
                            "return e ? e.innerText : null", css)

    def reload(self, timeout=20):
        """Reloads the page and returns once the new document has loaded: scripts sent while
        the old one unloads fail, so the wait reads a mark the old document carried."""
        self.execute("window.__beforeReload = true; setTimeout(() => location.reload(), 0)")

        def reloaded():
            try:
                return self.execute("return !window.__beforeReload &&"
                                    " document.readyState === 'complete'")
            except WebDriverError:
                return False  # the old document is unloading
        wait_until(reloaded, timeout=timeout, what="the page reloaded")

    def wait_visible(self, css, timeout=20):
        wait_until(lambda: self.visible(css), timeout=timeout, what=css)

    def click_visible(self, css):
        """Waits until the element of `css` is shown, then clicks it."""
        self.wait_visible(css)
        self.click(self.find(css))

    def toast(self):
        return wait_until(lambda: self.text("[data-test=toast]"), what="a toast")

    def screenshot(self, name):
        """The display as the user sees it (the window with any dialog of it), saved under the
        artefact folder. Not WebDriver's screenshot: WebKitGTK 2.50 never answers that one for
        a view painted without hardware acceleration, which velmora's is."""
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, f"{name}.png")
        self.desktop.save_screen(path)
        return path

    def output(self):
        """What velmora (when the driver started it) and the driver wrote to standard output
        so far."""
        self.out.flush()
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=30)
            except Exception:  # noqa: BLE001 - the program may have quit by itself
                pass
            self.session = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "out", None):
            self.out.close()
