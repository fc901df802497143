#!/usr/bin/env python3
"""How much of the processor a busy game keeps while the service uploads a
large save: the built uploader runs as a daemon against the stand-in site
(itself at the lowest priority, so that it does not compete), a stand-in
game spins on every core, and the save grows to --large megabytes (64 by
default). The service's processor time is sampled every 20 ms; while it
rises, the service is working.

Prints how long the service worked and with how much processor time, and
the game's pace while the service worked against its pace alone just before
(1.00: the game did not notice). Run it a few times: the machine's other
tenants move the figures.

The local API address is fixed, so run it where no other daemon listens,
for example: unshare -n sh -c 'ip link set lo up && bench/service/game_share.py'
"""
import argparse
import multiprocessing
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cost import ROOT, cpu_seconds, start_service, upload_count, write_large_save  # noqa: E402

SLOT = 0.05  # seconds of one measured slot of the game


def spin(seconds, results):
    """One core of the game: rounds of work counted per slot, with each slot's start."""
    slots = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        rounds = 0
        while time.monotonic() - start < SLOT:
            sum(range(200))
            rounds += 1
        slots.append((start, rounds))
    results.put(slots)


def measure(args):
    demo = tempfile.mkdtemp(prefix="vellik-game-")
    service = None
    try:
        # The site at the lowest priority, so that it does not compete with the game.
        service = start_service(demo, args.program, site_prefix=("nice", "-n", "19"))
        saves, uploads, pid = service.saves, service.uploads, service.daemon.pid
        time.sleep(2)
        write_large_save(saves[0] + ".tmp", args.large)

        results = multiprocessing.Queue()
        cores = [multiprocessing.Process(target=spin, args=(args.seconds, results)) for _ in range(os.cpu_count() or 1)]
        for core in cores:
            core.start()
        samples = []
        began = time.monotonic()
        moved = False
        while time.monotonic() - began < args.seconds - 0.5:
            if not moved and time.monotonic() - began >= 2:
                os.rename(saves[0] + ".tmp", saves[0])
                moved = True
            samples.append((time.monotonic(), cpu_seconds(pid)))
            time.sleep(0.02)
        slots = [slot for _ in cores for slot in results.get()]
        for core in cores:
            core.join()
        # The site, at the lowest priority, takes the upload once the game is done.
        deadline = time.time() + 60
        while upload_count(uploads) < 2 and time.time() < deadline:
            time.sleep(0.2)
        sent = upload_count(uploads) > 1
    finally:
        if service is not None:
            service.end()
        shutil.rmtree(demo, ignore_errors=True)

    # The service worked where its processor time rose; nearby rises are one stretch.
    busy = []
    for (t0, a), (t1, b) in zip(samples, samples[1:]):
        if b > a:
            if busy and t0 - busy[-1][1] <= 0.06:
                busy[-1] = (busy[-1][0], t1)
            else:
                busy.append((t0, t1))
    if not busy:
        return None
    first = busy[0][0]
    alone = [n for start, n in slots if first - 1.9 < start and start + SLOT < first - 0.1]
    during = [n for start, n in slots if any(s <= start and start + SLOT <= e + 0.02 for s, e in busy)]
    used = samples[-1][1] - samples[0][1]
    worked = sum(e - s for s, e in busy)
    pace = (sum(during) / len(during)) / (sum(alone) / len(alone)) if during and alone else float("nan")
    print(f"service worked {worked:.2f} s with {used:.2f} s of processor time"
          f"{'' if sent else ' (the save was not uploaded in time)'}; game's pace meanwhile / alone: {pace:.2f}",
          flush=True)
    return pace


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build/uploader/cli/orvane-vellik"))
    parser.add_argument("--large", type=int, default=64, help="megabytes of the save uploaded while the game runs")
    parser.add_argument("--seconds", type=float, default=14, help="how long the game runs")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    for _ in range(args.runs):
        measure(args)


if __name__ == "__main__":
    main()
