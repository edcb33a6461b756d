"""The caption window as a screen reader sees it over AT-SPI.

Run inside its own D-Bus session (dbus-run-session), which starts the
accessibility bus on demand: starts the real program on a virtual X display
(TOLVIRA_TEST_DISPLAY, or an Xvfb of its own) with the xcb platform and Qt's
accessibility bridge always on, finds its application on the accessibility
bus, lists every button of the caption window by name and the caption box,
then presses Close through its accessible action and expects the program to
end.

    python3 caption_window_atspi_test.py PROGRAM
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi

DEADLINE_SECONDS = 30
EXPECTED_BUTTONS = ["Start", "Settings", "Close"]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def start_display():
    """The display to use and the Xvfb started for it, if any."""
    display = os.environ.get("TOLVIRA_TEST_DISPLAY")
    if display:
        return display, None
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        fail("Xvfb did not start")
    return ":" + number, xvfb


def find_application(pid):
    """The program's application on the accessibility bus."""
    deadline = time.monotonic() + DEADLINE_SECONDS
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # an application that left meanwhile
                continue
        time.sleep(0.2)
    fail("the program never appeared on the accessibility bus")


def walk(node):
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from walk(child)


def find_caption_window(app):
    """The caption window's objects, once its buttons are on the bus."""
    deadline = time.monotonic() + DEADLINE_SECONDS
    while time.monotonic() < deadline:
        objects = list(walk(app))
        if any(o.getRole() == pyatspi.ROLE_PUSH_BUTTON for o in objects):
            return objects
        time.sleep(0.2)
    fail("the caption window's buttons never appeared")


def main():
    program = sys.argv[1]
    display, xvfb = start_display()
    workdir = tempfile.mkdtemp(prefix="tolvira-atspi-")
    environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", HOME=workdir)
    process = subprocess.Popen([program], cwd=workdir, env=environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        objects = find_caption_window(find_application(process.pid))
        buttons = [o for o in objects if o.getRole() == pyatspi.ROLE_PUSH_BUTTON]
        names = [button.name for button in buttons]
        print("buttons:", names)
        if sorted(names) != sorted(EXPECTED_BUTTONS):
            fail("the caption window's buttons are %r, expected %r" % (names, EXPECTED_BUTTONS))
        boxes = [o for o in objects if o.name == "Live captions"]
        if not boxes or boxes[0].getRole() not in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY):
            fail("no text object named 'Live captions'")
        if not boxes[0].queryText().getText(0, -1):
            fail("the caption box offers no text")

        close = buttons[names.index("Close")]
        action = close.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
        if not actions:
            fail("the Close button offers no action")
        action.doAction(0)
        try:
            code = process.wait(timeout=DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            fail("the program did not end after Close was pressed through AT-SPI")
        if code != 0:
            fail("the program ended with %d" % code)
        print("ok: Close pressed through AT-SPI ended the program")
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
