#!/usr/bin/python3
"""The page of `upman-device boot --view` in a real browser (headless Chromium through
chromedriver): a fresh device boots, the full example drive is checked and inserted through the
page, the screen steps through the update to the closing message, the drive is pulled out
through the page and the device reboots. Ends with a screenshot of the page.

    view_page.py BIN_FOLDER SCREENSHOT_FILE

Whatever happens, the browser, its driver and the device are stopped and the work folder
removed.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

# Slow enough for every step of the update to reach the screen for a while, fast enough that
# the service's start-up wait (30 s) takes well under a second.
TIME_SCALE = os.environ.get("UPMAN_BROWSER_TIME_SCALE", "0.02")
CLOSING = "Please remove the USB drive"


class Failed(Exception):
    pass


def wait_for(what, condition, seconds=30, every=0.02):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(every)
    raise Failed("gave up waiting for " + what)


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def stop_view(view):
    """Ctrl-C for the view (it switches off the device it switched on), then harder."""
    if view.poll() is not None:
        return
    view.send_signal(signal.SIGINT)
    try:
        view.wait(timeout=10)
    except subprocess.TimeoutExpired:
        # The view runs in a session of its own: what did not stop goes with its group.
        os.killpg(view.pid, signal.SIGKILL)
        view.wait()


def run(bin_folder, screenshot, work):
    device = os.path.join(work, "device")
    subprocess.run([os.path.join(bin_folder, "upman-device"), "init", device], check=True,
                   stdout=subprocess.DEVNULL)
    drive = os.path.realpath(os.path.join(bin_folder, "..", "examples", "full-drive"))
    if not os.path.isfile(os.path.join(drive, "update.config")):
        raise Failed("there is no drive " + drive + "; build the examples target")

    log_path = os.path.join(work, "view.log")
    log = open(log_path, "w")
    view = subprocess.Popen([os.path.join(bin_folder, "upman-device"), "boot", device, "--view",
                             "--time-scale", TIME_SCALE],
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    driver = None
    try:
        def address():
            with open(log_path) as lines:
                first = lines.readline()
            return first.strip() if first.endswith("\n") else None
        url = wait_for("the view's address", address, seconds=10)
        if not url.startswith("http://127.0.0.1:") or "?token=" not in url:
            raise Failed("the first line is no address: " + url)

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--window-size=1500,1250",
                         "--user-data-dir=" + os.path.join(work, "chromium")]:
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver",
                                                  log_path=os.path.join(work, "driver.log")),
                                  options=options)
        driver.get(url)
        wait_for("the device to run", lambda: text(driver, "state") == "running")
        if text(driver, "boots") != "1":
            raise Failed("boots: " + text(driver, "boots"))
        # Before the device drew anything: no picture that did not load is shown (a browser
        # shows a broken-image mark with the picture's alternative text), and the page says so.
        if os.path.exists(os.path.join(device, ".device", "screen.png")):
            raise Failed("the device drew before the update; the page's first state is not seen")
        wait_for("the page to look for the screen", lambda: driver.execute_script(
            "const screen = document.getElementById('screen');"
            "return screen.hasAttribute('src') && screen.complete"), seconds=10)
        broken = driver.execute_script("""
            return [...document.images]
                .filter((image) => image.getClientRects().length > 0 &&
                                   !(image.complete && image.naturalWidth > 0))
                .map((image) => image.id);""")
        if broken:
            raise Failed("pictures shown that did not load: " + repr(broken))
        if not driver.find_element(By.ID, "screen-none").is_displayed():
            raise Failed("the page does not say that nothing is drawn yet")

        # The drive is picked from the example drives the build made, checked, then inserted.
        Select(driver.find_element(By.ID, "drive-examples")).select_by_visible_text("full-drive")
        if driver.find_element(By.ID, "drive-path").get_attribute("value") != drive:
            raise Failed("the example drive's path is not taken: " +
                         driver.find_element(By.ID, "drive-path").get_attribute("value"))
        driver.find_element(By.ID, "check").click()
        findings = wait_for("the drive check's findings",
                            lambda: "problem(s)" in text(driver, "findings") and
                            text(driver, "findings"))
        for expected in ["os: write the OS image", "pending on this device: ui io os"]:
            if expected not in findings:
                raise Failed("the findings miss '" + expected + "': " + findings)

        # Every message the page shows and every picture it loads, as the page changes them.
        driver.execute_script("""
            window.seen = {messages: [], pictures: []};
            const message = document.getElementById('screen-message');
            const screen = document.getElementById('screen');
            new MutationObserver(() => {
                const now = message.textContent;
                if (window.seen.messages[window.seen.messages.length - 1] !== now) {
                    window.seen.messages.push(now);
                }
            }).observe(message, {childList: true, characterData: true, subtree: true});
            new MutationObserver(() => window.seen.pictures.push(screen.src))
                .observe(screen, {attributes: true, attributeFilter: ['src']});
        """)
        driver.find_element(By.ID, "insert").click()
        wait_for("the insertion", lambda: "drive in:" in text(driver, "result"), seconds=40)
        # A service that did not listen yet hears of the drive once it does.
        wait_for("the service to hear of the drive",
                 lambda: "examples/full-drive" in text(driver, "drive") and
                 "not seen" not in text(driver, "drive"), seconds=40)
        wait_for("the closing message", lambda: CLOSING in text(driver, "screen-message"),
                 seconds=90, every=0.1)
        seen = driver.execute_script("return window.seen")
        messages = [m for m in seen["messages"] if m]
        pictures = set(seen["pictures"])
        # The steps follow one another in tens of milliseconds; the page shows the screen as
        # it is at each look (every 25 ms), so it must show steps of the update on the way,
        # in their order, before the closing message.
        steps = ["Installing the console application...", "Updating the I/O controller...",
                 "Writing the new OS image...", "Uploading / Downloading Files"]
        shown = [m for m in messages if m in steps]
        if len(shown) < 2 or shown != sorted(shown, key=steps.index):
            raise Failed("the page showed too few steps, or out of order: " + repr(messages))
        if CLOSING not in messages[-1]:
            raise Failed("the last message is not the closing one: " + repr(messages))
        if text(driver, "screen-title") != "Console software update":
            raise Failed("title: " + text(driver, "screen-title"))
        if len(pictures) < 4:
            raise Failed("the screen's picture was loaded anew only %d times" % len(pictures))
        if driver.execute_script("return document.getElementById('screen').naturalWidth") != 800:
            raise Failed("the screen is not shown at its size of 800 pixels")
        # At 1280 pixels the device panel stands beside the 800-pixel screen, not below it.
        driver.set_window_size(1280, 1000)

        def beside():
            screen_box = driver.find_element(By.ID, "screen-panel").rect
            device_box = driver.find_element(By.ID, "device-panel").rect
            return (driver.execute_script("return window.innerWidth") <= 1280 and
                    device_box["x"] >= screen_box["x"] + screen_box["width"] and
                    device_box["y"] == screen_box["y"])
        try:
            wait_for("the device panel beside the screen at 1280 pixels", beside, seconds=5)
        except Failed:
            raise Failed("at 1280 pixels the device panel is not beside the screen: screen %r, "
                         "device %r" % (driver.find_element(By.ID, "screen-panel").rect,
                                        driver.find_element(By.ID, "device-panel").rect))
        driver.set_window_size(1500, 1250)

        driver.find_element(By.ID, "remove").click()
        wait_for("the reboot", lambda: text(driver, "boots") == "2", seconds=30)
        wait_for("the device to run again", lambda: text(driver, "state") == "running")
        debug = text(driver, "debug")
        # The arrival's line, and one the service writes without a line end.
        for line in ["[UPDATE MANAGER] Found USB Drive.", "NK Rom CRC Check Successful"]:
            if line not in debug:
                raise Failed("the debug log on the page misses '" + line + "': " + debug[-400:])

        # The timeline steps back through the frames with the arrow keys.
        newest = text(driver, "frame-info")
        body = driver.find_element(By.TAG_NAME, "body")
        for _ in range(3):
            body.send_keys(Keys.ARROW_LEFT)
        if text(driver, "frame-info") == newest or not text(driver, "frame-info").startswith("frame "):
            raise Failed("the arrow keys did not step to an earlier frame: " + newest)

        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        body.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        driver.execute_script("window.scrollTo(0, 0)")
        if not driver.save_screenshot(screenshot):
            raise Failed("no screenshot")
        # Off and on again through the page: the view starts the new boot itself.
        driver.find_element(By.ID, "off").click()
        wait_for("the device to go off", lambda: text(driver, "state") == "off", seconds=15)
        driver.find_element(By.ID, "on").click()
        wait_for("the third boot", lambda: text(driver, "boots") == "3", seconds=15)
        wait_for("the device to run once more", lambda: text(driver, "state") == "running")
        print("screen messages seen:", messages)
        print("pictures loaded:", len(pictures))
        print("screenshot:", screenshot)
    finally:
        if driver is not None:
            driver.quit()
        stop_view(view)
        log.close()
        with open(log_path) as lines:
            shown = lines.read()
        if "[view] stopped" not in shown:
            print("--- the view's output:\n" + shown[-3000:])


def main():
    if len(sys.argv) != 3:
        print("usage: view_page.py BIN_FOLDER SCREENSHOT_FILE", file=sys.stderr)
        return 2
    # ctest's time-out ends the test with SIGTERM: the cleanup still runs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="upman-browser.")
    try:
        run(os.path.abspath(sys.argv[1]), sys.argv[2], work)
    except Failed as failure:
        print("FAIL:", failure, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
