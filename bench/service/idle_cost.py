#!/usr/bin/env python3
"""The service's idle cost: the built uploader runs as a daemon against the
stand-in site with one game folder and one save; then

1. nothing changes for --idle seconds (60 by default): the processor time it
   uses and the times its threads were woken (context switches of all its
   threads) should both stay at zero;
2. --events file events (1,000 by default), each waking the work task once:
   its resident memory should stay flat.

Prints RSS and processor time at each stage, and the ratio of the RSS after
the events to the idle RSS (1.00 is flat). Goal: RSS at most 10 MB idle.

The local API address is fixed, so run it where no other daemon listens,
for example: unshare -n sh -c 'ip link set lo up && bench/service/idle_cost.py'
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory_kib(pid):
    """Proportional and anonymous memory: shared library pages counted by share, and the process's own heap and stacks."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                values[parts[0][:-1]] = int(parts[1])
    return values.get("Pss", 0), values.get("Anonymous", 0)


def wakeups(pid):
    """Context switches summed over every thread: each one is a thread that slept and ran again."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def game_folder(demo):
    game = os.path.join(demo, "World of Warcraft")
    client = os.path.join(game, "_retail_")
    macos = os.path.join(client, "World of Warcraft.app", "Contents", "MacOS")
    os.makedirs(macos)
    with open(os.path.join(game, ".build.info"), "w") as f:
        f.write("Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n"
                "us|1|0123456789abcdef|11.2.0.62213|wow\n")
    with open(os.path.join(client, ".flavor.info"), "w") as f:
        f.write("Product Flavor!STRING:0\nwow\n")
    with open(os.path.join(macos, "World of Warcraft"), "wb") as f:
        f.write(struct.pack("<8I", 0xfeedfacf, 0x0100000c, 0, 2, 1, 24, 0, 0) + struct.pack("<2I", 0x1b, 24) + b"\x42" * 16)
    saves = os.path.join(client, "WTF", "Account", "BENCH", "SavedVariables")
    os.makedirs(saves)
    save = os.path.join(saves, "Quillmere.lua")
    with open(save, "w") as f:
        f.write('QuillmereDB = {\n\t["version"] = 1,\n}\n')
    past = time.time() - 60
    os.utime(save, (past, past))
    return game


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build/uploader/cli/orvane-vellik"))
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--events", type=int, default=1000)
    args = parser.parse_args()

    demo = tempfile.mkdtemp(prefix="vellik-idle-")
    site = daemon = None
    try:
        env = dict(os.environ, HOME=os.path.join(demo, "home"), XDG_CONFIG_HOME=os.path.join(demo, "home/.config"))
        env.pop("XPC_SERVICE_NAME", None)
        state = os.path.join(env["XDG_CONFIG_HOME"], "orvane-vellik")
        os.makedirs(state, mode=0o700)
        with open(os.path.join(state, "key"), "w") as f:
            f.write("bench-key\n")

        site = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools/site/site.py"), "--data",
                                 os.path.join(demo, "site"), "--key", "bench-key", "--quiet"],
                                stdout=subprocess.PIPE, text=True)
        base = site.stdout.readline().strip()
        game = game_folder(demo)
        log = open(os.path.join(demo, "daemon.err"), "w")
        daemon = subprocess.Popen([args.program, "run", "--wow", game, "--endpoint", base + "/api/contrib/vellik"],
                                  env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        pid = daemon.pid

        uploads = os.path.join(demo, "site", "uploads", "index.jsonl")
        deadline = time.time() + 30
        while not os.path.exists(uploads) and time.time() < deadline:
            time.sleep(0.1)
        if not os.path.exists(uploads):
            sys.exit("the daemon did not upload the save; see " + log.name)
        time.sleep(2)   # the follow-up wake-ups of the first pass settle

        rss0, cpu0, wake0 = rss_kib(pid), cpu_seconds(pid), wakeups(pid)
        print(f"after start-up and the first upload: RSS {rss0 / 1024:.1f} MB, processor time {cpu0:.2f} s")
        time.sleep(args.idle)
        rss1, cpu1, wake1 = rss_kib(pid), cpu_seconds(pid), wakeups(pid)
        print(f"idle {args.idle:.0f} s: processor time {cpu1 - cpu0:.3f} s, thread wake-ups {wake1 - wake0}, "
              f"RSS {rss1 / 1024:.1f} MB (goal <= 10 MB)")

        poke = os.path.join(state, "bench-poke")
        for i in range(args.events):
            with open(poke + ".tmp", "w") as f:
                f.write(str(i))
            os.rename(poke + ".tmp", poke)
            time.sleep(0.01)
        time.sleep(2)
        rss2, cpu2, wake2 = rss_kib(pid), cpu_seconds(pid), wakeups(pid)
        print(f"{args.events} file events: processor time {cpu2 - cpu1:.3f} s "
              f"({(cpu2 - cpu1) / args.events * 1000:.2f} ms each), thread wake-ups {wake2 - wake1}, "
              f"RSS {rss2 / 1024:.1f} MB")
        print(f"RSS after the events / idle RSS: {rss2 / rss1:.2f}")
        pss, anon = memory_kib(pid)
        print(f"of the RSS: proportional share {pss / 1024:.1f} MB, anonymous (heap, stacks) {anon / 1024:.1f} MB; "
              f"the rest is program and shared library code")

        daemon.send_signal(signal.SIGTERM)
        status = daemon.wait(timeout=10)
        print(f"stopped with SIGTERM: exit status {status}")
        daemon = None
    finally:
        for p in (daemon, site):
            if p is not None:
                p.kill()
                p.wait()
        shutil.rmtree(demo, ignore_errors=True)


if __name__ == "__main__":
    main()
