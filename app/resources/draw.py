#!/usr/bin/env python3
"""Draws the control app's pictures into this folder: the background tile,
the four button states, the five check-box states, the application icon,
the tray silhouette (macOS) and the coloured tray icons with their state badges. Run it again after a change; its output is committed.
Plain Python: shapes are sampled 4x4 per pixel and written as RGBA PNG."""

import math
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # samples per pixel along each axis


def png(name, width, height, pixels):
    """pixels: rows of (r, g, b, a) floats in 0..1, straight alpha."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes(max(0, min(255, round(v * 255))) for v in (r, g, b, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def hexcolour(text, alpha=1.0):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) / 255 for i in (0, 2, 4)) + (alpha,)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def over(top, bottom):
    ta, ba = top[3], bottom[3]
    a = ta + ba * (1 - ta)
    if a == 0:
        return (0, 0, 0, 0)
    return tuple((top[i] * ta + bottom[i] * ba * (1 - ta)) / a for i in range(3)) + (a,)


def render(width, height, paint):
    """paint(x, y) -> RGBA at a point in pixel units; averaged over samples."""
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = paint(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            a = acc[3] / n
            row.append((acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], a) if acc[3] else (0, 0, 0, 0))
        rows.append(row)
    return rows


def inside(polygon, x, y):
    hit = False
    j = len(polygon) - 1
    for i in range(len(polygon)):
        xi, yi = polygon[i]
        xj, yj = polygon[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


# The background: a dark tile with fine grain and soft blotches that repeat
# seamlessly (periodic in 64 pixels).
def background():
    rng = random.Random(7)
    grain = [[rng.uniform(-1, 1) for _ in range(64)] for _ in range(64)]
    base = hexcolour("#111512")
    rows = []
    for y in range(64):
        row = []
        for x in range(64):
            wave = (math.sin(2 * math.pi * x / 64 * 2 + 1.3) * math.sin(2 * math.pi * y / 64 + 0.4)
                    + 0.5 * math.sin(2 * math.pi * (x + y) / 64 * 3))
            shade = 0.012 * wave + 0.010 * grain[y][x]
            row.append((base[0] + shade, base[1] + shade * 1.1, base[2] + shade * 0.9, 1.0))
        rows.append(row)
    png("ui-dialogbox-background.png", 64, 64, rows)


# Buttons, 78x21: a lacquered red plate in a dark gold frame of 3 pixels.
def button(name, top, bottom, frame, light):
    w, h = 78, 21
    frame_dark = mix(frame, (0, 0, 0, 1), 0.45)

    def paint(x, y):
        # rounded outer edge
        r = 3.0
        cx = min(max(x, r), w - r)
        cy = min(max(y, r), h - r)
        if math.hypot(x - cx, y - cy) > r:
            return (0, 0, 0, 0)
        edge = min(x, y, w - x, h - y)
        if edge < 1.0:
            return frame_dark
        if edge < 3.0:
            return mix(frame, light, 0.35) if y < h / 2 else frame
        t = (y - 3) / (h - 6)
        body = mix(top, bottom, max(0.0, min(1.0, t)))
        # a soft highlight along the top third
        if t < 0.35:
            body = mix(body, light, 0.18 * (1 - t / 0.35))
        return body

    png(name, w, h, render(w, h, paint))


def buttons():
    gold = hexcolour("#806739")
    button("button-up.png", hexcolour("#8c1a10"), hexcolour("#3d0805"), gold, hexcolour("#ffd100"))
    button("button-hover.png", hexcolour("#b02a1a"), hexcolour("#5a0d07"), hexcolour("#a8874a"), hexcolour("#ffe680"))
    button("button-down.png", hexcolour("#3d0805"), hexcolour("#7a150d"), gold, hexcolour("#806739"))
    button("button-disabled.png", hexcolour("#4a4a4a"), hexcolour("#262626"), hexcolour("#514a38"), hexcolour("#7f7f7f"))


# Check boxes, 32x32: a sunken dark well in a gold frame, a gold tick when checked.
TICK = [(7, 16), (11, 12), (14, 16), (24, 5), (28, 9), (14, 25)]


def checkbox(name, frame, tick):
    w = h = 32

    def paint(x, y):
        edge = min(x, y, w - x, h - y)
        if edge < 2:
            return (0, 0, 0, 0)
        colour = frame if edge < 4.5 else mix(hexcolour("#050605"), hexcolour("#161b17"), (y - 4) / 24)
        if tick and inside(TICK, x, y):
            colour = mix(tick, hexcolour("#fff2b0"), 0.35 * max(0.0, 1 - y / 20))
        return colour

    png(name, w, h, render(w, h, paint))


def checkboxes():
    gold, bright = hexcolour("#806739"), hexcolour("#e2bf75")
    checkbox("checkbox.png", gold, None)
    checkbox("checkbox-hover.png", bright, None)
    checkbox("checkbox-checked.png", gold, hexcolour("#ffd100"))
    checkbox("checkbox-checked-hover.png", bright, hexcolour("#ffe680"))
    checkbox("checkbox-checked-disabled.png", hexcolour("#514a38"), hexcolour("#7f7f7f"))


# The emblem: an eight-pointed compass star (four long points, four short),
# each point split into a lit and a shaded half, inside a ring.
def star_halves(cx, cy, long, short, waist):
    halves = []
    for k in range(8):
        angle = -math.pi / 2 + k * math.pi / 4
        length = long if k % 2 == 0 else short
        tip = (cx + length * math.cos(angle), cy + length * math.sin(angle))
        for side in (-1, 1):
            a = angle + side * math.pi / 8
            flank = (cx + waist * math.cos(a), cy + waist * math.sin(a))
            halves.append(((cx, cy), tip, flank, k % 2 == 0, side))
    return halves


def emblem(size, silhouette):
    c = size / 2
    halves = star_halves(c, c, size * 0.47, size * 0.28, size * 0.085)
    disc, ring_out, ring_in = size * 0.47, size * 0.40, size * 0.355
    lit, shade = hexcolour("#ffd97a"), hexcolour("#b8862c")
    lit_short, shade_short = hexcolour("#e2bf75"), hexcolour("#8a6526")
    black = (0, 0, 0, 1)

    def paint(x, y):
        d = math.hypot(x - c, y - c)
        colour = (0, 0, 0, 0)
        if not silhouette and d <= disc:
            glow = max(0.0, 1 - d / disc)
            colour = mix(hexcolour("#0b0e0c"), hexcolour("#26302a"), glow * glow)
            if d > disc - size * 0.02:
                colour = hexcolour("#514a38")
        if ring_in <= d <= ring_out:
            colour = black if silhouette else mix(hexcolour("#e2bf75"), hexcolour("#806739"), (y / size))
        for (p0, p1, p2, is_long, side) in halves:
            if inside([p0, p1, p2], x, y):
                if silhouette:
                    return black
                if is_long:
                    return lit if side < 0 else shade
                return lit_short if side < 0 else shade_short
        if d <= size * 0.035:
            return black if silhouette else hexcolour("#fff2b0")
        return colour

    return render(size, size, paint)


# A state badge in the tray icon's lower right corner: a disc with a thin
# dark rim, so that it stands out on light and dark panels alike, and a
# white sign.
def badge(size, fill, sign):
    cx = cy = size * 0.74
    radius = size * 0.26
    rim = max(1.0, size * 0.045)
    white = hexcolour("#ffffff")
    unit = radius / 10  # the sign is drawn on a 20-unit square around the centre

    def marked(x, y):
        u, v = (x - cx) / unit, (y - cy) / unit
        if sign == "failed":  # an exclamation mark
            return (abs(u) <= 1.6 and -6.5 <= v <= 2.0) or math.hypot(u, v - 5.0) <= 1.9
        if sign == "paused":  # two bars
            return 1.2 <= abs(u) <= 4.2 and abs(v) <= 5.5
        if sign == "unlinked":  # an open ring, the link not made
            d = math.hypot(u, v)
            return 3.2 <= d <= 6.0 and not (u > 0 and abs(v) < 2.2)
        return False

    def paint(x, y):
        d = math.hypot(x - cx, y - cy)
        if d > radius:
            return (0, 0, 0, 0)
        if d > radius - rim:
            return hexcolour("#101210")
        return white if marked(x, y) else fill

    return render(size, size, paint)


def greyed(pixels):
    """The emblem for an uploader that does not run: grey and half faded."""
    out = []
    for row in pixels:
        line = []
        for r, g, b, a in row:
            grey = 0.3 * r + 0.59 * g + 0.11 * b
            line.append((grey, grey, grey, a * 0.7))
        out.append(line)
    return out


def layered(bottom, top):
    return [[over(t, b) for t, b in zip(trow, brow)] for trow, brow in zip(top, bottom)]


BADGES = {"failed": hexcolour("#d8322a"), "paused": hexcolour("#d99a16"), "unlinked": hexcolour("#3f7fcf")}


def trays():
    for size, suffix in ((32, ""), (64, "@2x")):
        base = emblem(size, False)
        png("tray%s.png" % suffix, size, size, base)
        png("tray-off%s.png" % suffix, size, size, greyed(base))
        for state, fill in BADGES.items():
            png("tray-%s%s.png" % (state, suffix), size, size, layered(base, badge(size, fill, state)))


def icons():
    png("icon.png", 192, 192, emblem(192, False))
    png("tray-mac.png", 22, 22, emblem(22, True))
    png("tray-mac@2x.png", 44, 44, emblem(44, True))
    trays()


if __name__ == "__main__":
    background()
    buttons()
    checkboxes()
    icons()
