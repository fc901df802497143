#!/usr/bin/env python3
"""The service's idle cost: the built uploader runs as a daemon against the
stand-in site with one game folder and one save; then

1. nothing changes for --idle seconds (60 by default): the processor time it
   uses and the times its threads were woken (context switches of all its
   threads) should both stay at zero;
2. --events file events (1,000 by default), each waking the work task once:
   its memory should stay flat;
3. the save grows to --large megabytes (32 by default; 0 leaves it out) and
   is uploaded: once that is done, the private memory should be back near
   the idle one (goal: within 10 %), whatever the pass held on the way.

Prints memory and processor time at each stage, and the ratio of the private
memory after the events to the idle one (1.00 is flat). What the service
costs the player is its private memory and its PSS (shared library pages
counted by their share); RSS counts every shared page whole. Goal: RSS at
most 10 MB idle.

With --storm, instead: --accounts saves (8 by default) change every second
while entries are created, renamed and removed in the watched game folders
--churn times a second (50 by default), for --duration seconds (600 by
default). Prints the file events made, the wake-ups and passes (from the
service's log), uploads and site requests, each also per saved game write;
processor time; and private memory, descriptors and threads at the start and
the end (goal: memory flat within 10 %, descriptors and threads unchanged).

The local API address is fixed, so run it where no other daemon listens,
for example: unshare -n sh -c 'ip link set lo up && bench/service/idle_cost.py'
"""
import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def status_value(pid, name):
    """A number from the process's status file: "VmRSS" and "VmHWM" in KiB, "Threads"."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_value(pid, "VmRSS")


def memory_kib(pid):
    """RSS, PSS and private memory from smaps_rollup: PSS counts shared pages by
    their share, private memory (clean and dirty) is what only this process holds."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                values[parts[0][:-1]] = int(parts[1])
    return {"rss": values.get("Rss", 0), "pss": values.get("Pss", 0),
            "private": values.get("Private_Clean", 0) + values.get("Private_Dirty", 0),
            "anonymous": values.get("Anonymous", 0)}


def memory_text(m):
    return f"private {m['private'] / 1024:.1f} MB, PSS {m['pss'] / 1024:.1f} MB, RSS {m['rss'] / 1024:.1f} MB"


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return status_value(pid, "Threads")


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


def game_folder(demo, accounts=1):
    game = os.path.join(demo, "World of Warcraft")
    client = os.path.join(game, "_retail_")
    macos = os.path.join(client, "World of Warcraft.app", "Contents", "MacOS")
    os.makedirs(macos)
    os.makedirs(os.path.join(client, "Screenshots"))
    with open(os.path.join(game, ".build.info"), "w") as f:
        f.write("Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n"
                "us|1|0123456789abcdef|11.2.0.62213|wow\n")
    with open(os.path.join(client, ".flavor.info"), "w") as f:
        f.write("Product Flavor!STRING:0\nwow\n")
    with open(os.path.join(macos, "World of Warcraft"), "wb") as f:
        f.write(struct.pack("<8I", 0xfeedfacf, 0x0100000c, 0, 2, 1, 24, 0, 0) + struct.pack("<2I", 0x1b, 24) + b"\x42" * 16)
    saves = []
    for i in range(accounts):
        name = "BENCH" if accounts == 1 else f"BENCH{i}"
        folder = os.path.join(client, "WTF", "Account", name, "SavedVariables")
        os.makedirs(folder)
        save = os.path.join(folder, "Quillmere.lua")
        write_save(save, 1)
        saves.append(save)
    return game, saves


def write_save(path, version):
    """One save as the game leaves it, dated a minute back so that a pass reads it at once."""
    with open(path, "w") as f:
        f.write('QuillmereDB = {\n\t["version"] = %d,\n}\n' % version)
    past = time.time() - 60
    os.utime(path, (past, past))


def write_large_save(path, megabytes):
    """A save of about megabytes MB: characters with long item links and names in several scripts."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("QuillmereDB = {\n\t[\"characters\"] = {\n")
        written, i = 0, 0
        while written < megabytes << 20:
            entry = (f'\t\t["Ærendil-Königsfeld {i}"] = {{\n\t\t\t["level"] = {i % 80},\n'
                     f'\t\t\t["note"] = "Привет, 안녕하세요, 你好 {i}",\n'
                     f'\t\t\t["item"] = "|cffa335ee|Hitem:{19019 + i % 1000}::::::::80:::::|h[Thunderfury, '
                     f'Blessed Blade of the Windseeker]|h|r",\n\t\t}},\n')
            f.write(entry)
            written += len(entry.encode())
            i += 1
        f.write("\t},\n}\n")
    past = time.time() - 60
    os.utime(path, (past, past))


def peak_kib(pid):
    return status_value(pid, "VmHWM")


def upload_count(uploads):
    try:
        with open(uploads) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def log_count(path, fragment):
    try:
        with open(path) as f:
            return sum(1 for line in f if fragment in line)
    except FileNotFoundError:
        return 0


def site_requests(base):
    with urllib.request.urlopen(base + "/_control/requests") as answer:
        return [r for r in json.load(answer) if not r["path"].startswith("/uploads")]


def snapshot(pid, log, base):
    return {"memory": memory_kib(pid), "cpu": cpu_seconds(pid), "fds": descriptors(pid), "threads": threads(pid),
            "wakes": log_count(log, "wake result="), "passes": log_count(log, " pass saves="),
            "requests": site_requests(base)}


def idle_run(args, pid, state, save, uploads):
    time.sleep(2)   # the follow-up wake-ups of the first pass settle
    rss0, cpu0, wake0 = rss_kib(pid), cpu_seconds(pid), wakeups(pid)
    print(f"after start-up and the first upload: {memory_text(memory_kib(pid))}, processor time {cpu0:.2f} s")
    time.sleep(args.idle)
    mem1, cpu1, wake1 = memory_kib(pid), cpu_seconds(pid), wakeups(pid)
    print(f"idle {args.idle:.0f} s: processor time {cpu1 - cpu0:.3f} s, thread wake-ups {wake1 - wake0}, "
          f"{memory_text(mem1)} (goal RSS <= 10 MB)")

    poke = os.path.join(state, "bench-poke")
    for i in range(args.events):
        with open(poke + ".tmp", "w") as f:
            f.write(str(i))
        os.rename(poke + ".tmp", poke)
        time.sleep(0.01)
    time.sleep(2)
    mem2, cpu2, wake2 = memory_kib(pid), cpu_seconds(pid), wakeups(pid)
    print(f"{args.events} file events: processor time {cpu2 - cpu1:.3f} s "
          f"({(cpu2 - cpu1) / args.events * 1000:.2f} ms each), thread wake-ups {wake2 - wake1}, {memory_text(mem2)}")
    print(f"after the events / idle: private {mem2['private'] / mem1['private']:.2f}, PSS {mem2['pss'] / mem1['pss']:.2f}, "
          f"RSS {mem2['rss'] / mem1['rss']:.2f}")
    print(f"of the RSS: anonymous (heap, stacks) {mem2['anonymous'] / 1024:.1f} MB; "
          f"the rest is program and shared library pages")
    if args.large <= 0:
        return
    sent = upload_count(uploads)
    write_large_save(save + ".tmp", args.large)
    os.rename(save + ".tmp", save)
    deadline = time.time() + 120
    while upload_count(uploads) == sent and time.time() < deadline:
        time.sleep(0.2)
    if upload_count(uploads) == sent:
        print(f"the {args.large} MB save was not uploaded within two minutes")
        return
    time.sleep(3)   # the pass ends and its follow-ups settle
    mem3 = memory_kib(pid)
    ratio = mem3["private"] / mem1["private"]
    print(f"after uploading a {args.large} MB save (peak RSS {peak_kib(pid) / 1024:.0f} MB): {memory_text(mem3)}; "
          f"private / idle {ratio:.2f} (goal within 10 %: {'yes' if ratio <= 1.10 else 'no'})")


def storm_run(args, pid, saves, game, log, base):
    time.sleep(3)   # the first pass and its follow-ups settle
    start = snapshot(pid, log, base)
    client = os.path.join(game, "_retail_")
    # The watched folders the churn goes through: every account's folder and
    # SavedVariables folder, and the screenshot folder.
    folders = [os.path.join(client, "Screenshots")]
    for save in saves:
        folders += [os.path.dirname(os.path.dirname(save)), os.path.dirname(save)]
    events = writes = 0
    version = 1
    step = 1.0 / args.churn
    began = time.time()
    next_save = began + 1
    next_churn = began
    next_report = began + 60
    churned = 0
    while True:
        now = time.time()
        if now - began >= args.duration:
            break
        if now >= next_save:
            version += 1
            for save in saves:
                write_save(save, version)
                writes += 1
            events += len(saves)
            next_save += 1
        if now >= next_churn:
            folder = folders[churned % len(folders)]
            entry = os.path.join(folder, "storm-entry")
            with open(entry + ".new", "w") as f:
                f.write(str(churned))
            os.rename(entry + ".new", entry)
            events += 2
            churned += 1
            next_churn += step
        if now >= next_report:
            m = memory_kib(pid)
            print(f"  {now - began:4.0f} s: {memory_text(m)}, descriptors {descriptors(pid)}, threads {threads(pid)}",
                  flush=True)
            next_report += 60
        time.sleep(max(0.0, min(next_save, next_churn) - time.time()))
    for folder in folders:
        try:
            os.remove(os.path.join(folder, "storm-entry"))
            events += 1
        except FileNotFoundError:
            pass
    time.sleep(8)   # the last passes end
    end = snapshot(pid, log, base)
    elapsed = time.time() - began

    asked = end["requests"][len(start["requests"]):]
    manifest = [r for r in asked if r["path"].endswith("/release.json")]
    uploads = [r for r in asked if r["method"] == "POST" and r["path"].startswith("/api/contrib/vellik")]
    contract = [r for r in asked if r["path"].startswith("/api/contrib/clients")]
    wakes, passes = end["wakes"] - start["wakes"], end["passes"] - start["passes"]
    per = lambda n: f"{n / writes:.3f}" if writes else "-"
    print(f"storm of {args.duration:.0f} s: {writes} saved game writes ({len(saves)} accounts every second), "
          f"{churned} churned entries, {events} file events in watched folders")
    print(f"wake-ups {wakes} ({per(wakes)} per saved game write), passes {passes} ({per(passes)}), "
          f"uploads {len(uploads)} ({per(len(uploads))})")
    print(f"site requests {len(asked)} ({per(len(asked))} per saved game write): manifest {len(manifest)} "
          f"({sum(1 for r in manifest if r.get('status') == 304)} answered 304), uploads {len(uploads)}, "
          f"contract {len(contract)}, other {len(asked) - len(manifest) - len(uploads) - len(contract)}")
    cpu = end["cpu"] - start["cpu"]
    print(f"processor time {cpu:.2f} s ({cpu / elapsed * 100:.1f} % of one core; "
          f"{cpu / max(wakes, 1) * 1000:.2f} ms per wake-up)")
    for name, snap in (("start", start), ("end", end)):
        print(f"{name:>5}: {memory_text(snap['memory'])}, descriptors {snap['fds']}, threads {snap['threads']}")
    ratio = end["memory"]["private"] / start["memory"]["private"]
    print(f"private memory end / start {ratio:.2f} (goal within 10 %: {'yes' if abs(ratio - 1) <= 0.10 else 'no'}); "
          f"descriptors {'unchanged' if end['fds'] == start['fds'] else 'changed'}, "
          f"threads {'unchanged' if end['threads'] == start['threads'] else 'changed'}")


class Service:
    """The built uploader running as a daemon in demo against the stand-in site
    (started with site_prefix before it, "nice" say), with a linked key and a
    game folder of accounts saves, once it has uploaded the first save."""

    def __init__(self):
        self.site = self.daemon = None
        self.state = self.base = self.game = self.uploads = None
        self.saves = []

    def end(self):
        """Stops the daemon as the session does (SIGTERM), killing it after ten seconds, and the site."""
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for p in (self.daemon, self.site):
            if p is not None and p.poll() is None:
                p.kill()
            if p is not None:
                p.wait()


def start_service(demo, program, accounts=1, site_prefix=()):
    service = Service()
    try:
        env = dict(os.environ, HOME=os.path.join(demo, "home"), XDG_CONFIG_HOME=os.path.join(demo, "home/.config"))
        env.pop("XPC_SERVICE_NAME", None)
        service.state = os.path.join(env["XDG_CONFIG_HOME"], "orvane-vellik")
        os.makedirs(service.state, mode=0o700)
        with open(os.path.join(service.state, "key"), "w") as f:
            f.write("bench-key\n")
        service.site = subprocess.Popen([*site_prefix, sys.executable, os.path.join(ROOT, "tools/site/site.py"),
                                         "--data", os.path.join(demo, "site"), "--key", "bench-key", "--quiet"],
                                        stdout=subprocess.PIPE, text=True)
        service.base = service.site.stdout.readline().strip()
        service.game, service.saves = game_folder(demo, accounts)
        service.uploads = os.path.join(demo, "site", "uploads", "index.jsonl")
        log = open(os.path.join(demo, "daemon.err"), "w")
        service.daemon = subprocess.Popen([program, "run", "--wow", service.game, "--endpoint",
                                           service.base + "/api/contrib/vellik"],
                                          env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.time() + 30
        while upload_count(service.uploads) == 0 and time.time() < deadline:
            time.sleep(0.1)
        if upload_count(service.uploads) == 0:
            sys.exit("the daemon did not upload the save; see " + log.name)
        return service
    except BaseException:
        service.end()
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build/uploader/cli/orvane-vellik"))
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--large", type=int, default=32, help="megabytes of the large save uploaded last (0: none)")
    parser.add_argument("--storm", action="store_true", help="the storm instead of the idle run")
    parser.add_argument("--duration", type=float, default=600, help="seconds of storm")
    parser.add_argument("--accounts", type=int, default=8, help="saves that change every second in the storm")
    parser.add_argument("--churn", type=float, default=50, help="entries created and renamed a second in the storm")
    args = parser.parse_args()

    demo = tempfile.mkdtemp(prefix="vellik-idle-")
    service = None
    try:
        service = start_service(demo, args.program, args.accounts if args.storm else 1)
        pid, saves, uploads = service.daemon.pid, service.saves, service.uploads

        if args.storm:
            storm_run(args, pid, saves, service.game, os.path.join(service.state, "uploader.log"), service.base)
        else:
            idle_run(args, pid, service.state, saves[0], uploads)

        service.daemon.send_signal(signal.SIGTERM)
        status = service.daemon.wait(timeout=10)
        print(f"stopped with SIGTERM: exit status {status}")
    finally:
        if service is not None:
            service.end()
        shutil.rmtree(demo, ignore_errors=True)


if __name__ == "__main__":
    main()
