#!/usr/bin/python3
"""The browser console end to end: the real server asks the simulated engine
for a console, runs the shipped relay runner (deploy/novnc-runner), and a
headless Chromium opens the link, waits for noVNC to connect to a live VNC
desktop, saves a screenshot and checks that the picture is the desktop's.

    console_test.py SERVER_BINARY SCREENSHOT_PNG

Starts everything it needs (simulated peers with a VNC desktop, the server,
the browser) and ends all of it. Debian's python3-selenium, chromium and
chromium-driver; no network beyond loopback.
"""

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from urllib.parse import urlencode

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "sim"))

from client import Sims, accepts, end_process, free_port, wait_until  # noqa: E402
from desktop import COLOUR_RGB  # noqa: E402
from seeds import WEB01_ID  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

BINARY = SCREENSHOT = None


def call(port, path, fields, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if token:
        headers["Authorization"] = "Bearer " + token
    connection.request("POST", path, urlencode(fields), headers)
    reply = connection.getresponse()
    body = reply.read()
    connection.close()
    return reply.status, json.loads(body)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    # Opening a page waits for its document, not for every image: noVNC
    # connects as soon as the document is parsed, and the relay serves
    # nothing more once its one session has begun, so an icon still queued
    # then is never served and the page's load event may never come.
    options.page_load_strategy = "eager"
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1024,768", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


class BrowserConsole(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quillon-browser-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.sims = Sims(os.path.join(self.work, "peers"), "--seed", "test", "--syslog",
                         "--identity", "--engine", "--desktop")
        self.addCleanup(self.sims.stop)
        ready = self.sims.ready
        self.port = free_port()
        env = dict(os.environ, QUILLON_CONFIG="/dev/null",
                   JWTSecret="browser-test-secret-0123456789abcdef0123", CipherKey="0123456789abcdef0123456789abcdef",
                   SyslogSockets=ready["syslog"], URL="https://localhost:%d" % ready["identity"],
                   OvirtURL="https://localhost:%d" % ready["engine"], TLSCAFile=ready["ca"],
                   PortalHost="127.0.0.1",
                   ConsoleRunner=os.path.join(ROOT, "deploy", "novnc-runner"),
                   # A relay nobody opens ends within a minute, should this test fail early;
                   # a Chromium slow to start on a loaded machine still finds it there.
                   NOVNC_RUNNER_TIMEOUT="60")
        log = open(os.path.join(self.work, "api.log"), "wb")
        self.api = subprocess.Popen([BINARY, "127.0.0.1", str(self.port)], env=env,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.addCleanup(end_process, self.api)
        self.assertTrue(wait_until(lambda: accepts(self.port) or self.api.poll() is not None, 10)
                        and self.api.poll() is None, self.output())

    def output(self):
        with open(os.path.join(self.work, "api.log"), errors="replace") as f:
            return f.read()

    def console_link(self, token):
        """A console link of web01, and its relay's port (served already)."""
        status, reply = call(self.port, "/ovirtVNC", {"VmUUID": WEB01_ID}, token)
        self.assertEqual(status, 200, reply)
        self.assertEqual((reply["origin"], reply["code"]), ("ovirt-VNC", 1000))
        link = reply["message"]
        match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/vnc\.html\?autoconnect=true&password="
                             r"([A-Za-z0-9]{8})", link)
        self.assertIsNotNone(match, link)
        relay_port = int(match.group(1))
        self.assertTrue(5800 <= relay_port <= 5999, link)
        # The runner has exited before the reply: the page is served now.
        self.assertTrue(accepts(relay_port), self.output())
        return link, relay_port

    def test_console_link_opens_the_live_desktop(self):
        status, tokens = call(self.port, "/login", {"username": "jdoe", "password": "Passw0rd!"})
        self.assertEqual(status, 200, tokens)
        link, relay_port = self.console_link(tokens["access_token"])

        # Generous limits: under a loaded machine Chromium itself is slow to
        # start and render, and its renderer may stall outright ("Timed out
        # receiving message from renderer"): then a fresh browser opens a
        # fresh link once, so only a stall that comes again fails the test.
        for attempt in range(2):
            driver = browser(os.path.join(self.work, "profile-%d" % attempt))
            driver.set_page_load_timeout(60)
            try:
                driver.get(link)
                break
            except TimeoutException as e:
                driver.quit()
                if attempt == 1:
                    raise
                print("the console page did not open within 60 s (%s); again with a fresh link"
                      % e.msg.strip(), file=sys.stderr, flush=True)
                link, relay_port = self.console_link(tokens["access_token"])
        try:
            WebDriverWait(driver, 45).until(lambda d: d.execute_script(
                "return document.documentElement.classList.contains('noVNC_connected')"))
            status_text = driver.execute_script(
                "return document.getElementById('noVNC_status').textContent")
            self.assertIn("Connected", status_text)
            # The first frame may take a moment after the connected state.
            colour = list(COLOUR_RGB)
            share = 0.0
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                share = driver.execute_script("""
                    const canvas = document.querySelector('#noVNC_container canvas');
                    if (!canvas || !canvas.width) return 0;
                    const px = canvas.getContext('2d')
                        .getImageData(0, 0, canvas.width, canvas.height).data;
                    let hits = 0;
                    for (let i = 0; i < px.length; i += 4)
                        if (px[i] === arguments[0][0] && px[i + 1] === arguments[0][1] &&
                            px[i + 2] === arguments[0][2]) hits++;
                    return hits / (px.length / 4);""", colour)
                if share > 0.9:
                    break
                time.sleep(0.1)
            self.assertGreater(share, 0.9, "the canvas does not show the desktop")
            os.makedirs(os.path.dirname(os.path.abspath(SCREENSHOT)), exist_ok=True)
            self.assertTrue(driver.save_screenshot(SCREENSHOT))
        finally:
            driver.quit()
        # The relay served its one session and ends with it.
        self.assertTrue(wait_until(lambda: not accepts(relay_port), 10),
                        "the relay outlived its session")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    BINARY, SCREENSHOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
