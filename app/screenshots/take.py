#!/usr/bin/env python3
"""Screenshots of the control window for the documentation, on a real X
server (Xvfb), from a running uploader daemon against the stand-in site:
not running, not linked, live, live with history and the removal question,
the same window resized larger, and the last one in German; then, without
the uploader, the tray icon's states on a dark and a light panel, the
failure notice (a message box stand-in: Xvfb has no notification service
whose bubble could be captured) and the About box (quillmere-shots).
Writes docs/control-app-*.png and docs/tray-states.png.

    python3 app/screenshots/take.py BUILD_FOLDER

Run it where nothing else listens on the local API address (for example in
`unshare -n` with the loopback interface up)."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
DOCS = os.path.join(ROOT, "docs")
DISPLAY = ":87"
started = []


def start(argv, env=None, **kwargs):
    process = subprocess.Popen(argv, env=env, **kwargs)
    started.append(process)
    return process


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for(predicate, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def thin_macho():
    # A 64-bit Arm executable header with one UUID load command.
    out = struct.pack("<8I", 0xFEEDFACF, 0x0100000C, 0, 2, 1, 24, 0, 0)
    return out + struct.pack("<2I", 0x1B, 24) + b"\x42" * 16


def game_folder(root):
    os.makedirs(root)
    with open(os.path.join(root, ".build.info"), "w") as f:
        f.write("Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n")
        f.write("us|1|0123456789abcdef|11.2.0.62213|wow\n")
    client = os.path.join(root, "_retail_")
    macos = os.path.join(client, "World of Warcraft.app", "Contents", "MacOS")
    os.makedirs(macos)
    with open(os.path.join(client, ".flavor.info"), "w") as f:
        f.write("Product Flavor!STRING:0\nwow\n")
    with open(os.path.join(macos, "World of Warcraft"), "wb") as f:
        f.write(thin_macho())
    saved = os.path.join(client, "WTF", "Account", "PLAYER", "SavedVariables")
    os.makedirs(saved)
    return os.path.join(saved, "Quillmere.lua")


def window_id(env):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillmere$"], env=env,
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None


def shoot(env, name, settle=1.5):
    assert wait_for(lambda: window_id(env)), "no window"
    time.sleep(settle)
    target = os.path.join(DOCS, name)
    subprocess.run([os.path.join(BUILD, "app", "screenshots", "quillmere-grab"), window_id(env), target],
                   env=env, check=True)
    print("wrote", os.path.relpath(target, ROOT))


def click(env, x_fraction, y_from_bottom):
    wid = window_id(env)
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, capture_output=True,
                              text=True).stdout
    size = dict(line.split("=") for line in geometry.split())
    x = int(int(size["WIDTH"]) * x_fraction)
    y = int(size["HEIGHT"]) - y_from_bottom
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1"], env=env, check=True)


def main():
    os.makedirs(DOCS, exist_ok=True)
    work = tempfile.mkdtemp(prefix="quillmere-shots-")
    home = os.path.join(work, "home")
    state = os.path.join(home, "config", "orvane-vellik")
    os.makedirs(state)
    env = dict(os.environ, DISPLAY=DISPLAY, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               TMPDIR=work, USER="screenshots", LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8", LANGUAGE="en_US",
               TZ="Europe/Berlin")
    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XPC_SERVICE_NAME", "ORVANE_VELLIK_AGENT"):
        env.pop(name, None)
    try:
        start(["Xvfb", DISPLAY, "-screen", "0", "1024x900x24", "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
        assert wait_for(lambda: os.path.exists("/tmp/.X11-unix/X" + DISPLAY[1:]))

        site = start([sys.executable, os.path.join(ROOT, "tools", "site", "site.py"), "--data",
                      os.path.join(work, "site"), "--key", "demo-key", "--quiet"], stdout=subprocess.PIPE, text=True)
        origin = site.stdout.readline().strip()
        save = game_folder(os.path.join(work, "World of Warcraft"))

        program = os.path.join(BUILD, "uploader", "cli", "orvane-vellik")
        app_args = [os.path.join(BUILD, "app", "quillmere"), "--state", state, "--origin", origin, "--program",
                    program]

        # 1. Not running.
        app = start(app_args, env=env)
        shoot(env, "control-app-not-running.png")

        # 2. Not linked: the daemon runs, no key yet.
        daemon = start([program, "run", "--endpoint=" + origin + "/api/contrib/vellik",
                        "--wow=" + os.path.join(work, "World of Warcraft")], env=env, stderr=subprocess.DEVNULL)
        time.sleep(4)
        shoot(env, "control-app-not-linked.png")

        # 3. Live: the computer is linked and the game folder ready; nothing saved yet.
        key = os.path.join(state, "key")
        with open(key, "w") as f:
            f.write("demo-key\n")
        os.chmod(key, 0o600)
        time.sleep(4)
        shoot(env, "control-app-live.png")

        # 4. Live with uploads in the history and the removal question.
        for n in range(3):
            with open(save, "w") as f:
                f.write('QuillmereDB = {\n  ["version"] = 3,\n  ["sessions"] = %d,\n}\n' % (n + 1))
            old = time.time() - 30
            os.utime(save, (old, old))
            time.sleep(8)
        click(env, 0.93, 40)
        shoot(env, "control-app-history.png")

        # 5. Resized by the player: the history list takes the extra height.
        subprocess.run(["xdotool", "windowsize", window_id(env), "900", "760"], env=env, check=True)
        shoot(env, "control-app-resized.png")

        # 6. The same in German.
        stop(app)
        german = dict(env, LANG="de_DE.UTF-8", LC_ALL="de_DE.UTF-8", LANGUAGE="de_DE")
        app = start(app_args, env=german)
        time.sleep(2)
        shoot(env, "control-app-german.png", settle=3)

        # 7. Tray states, notice and About box, drawn by the app's own code.
        subprocess.run([os.path.join(BUILD, "app", "screenshots", "quillmere-shots"), DOCS, origin],
                       env=dict(env, QT_QPA_PLATFORM="offscreen"), check=True, stderr=subprocess.DEVNULL)
        for name in ("tray-states.png", "control-app-notice.png", "control-app-about.png"):
            print("wrote", os.path.join("docs", name))
    finally:
        for process in reversed(started):
            stop(process)
        # The daemon started its own tray copy beside itself: end it too.
        copy = os.path.join(BUILD, "uploader", "cli", "quillmere")
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % pid) == copy:
                        os.kill(int(pid), signal.SIGTERM)
                except OSError:
                    pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
