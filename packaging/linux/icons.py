#!/usr/bin/env python3
"""Draws the desktop icon of the control app in the hicolor sizes into
icons/: the same emblem as app/resources/icon.png (drawn by draw.py there),
as PNG files and as a scalable SVG. Run it again after a change to the
emblem; its output is committed."""

import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "app", "resources"))
import draw  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
OUT = os.path.join(HERE, "icons")


def svg():
    """The emblem's shapes at 192 units: the disc, its rim, the ring, the
    sixteen star halves and the centre."""
    size = 192
    c = size / 2
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 {size} {size}">',
        '<defs><radialGradient id="glow"><stop offset="0" stop-color="#26302a"/>'
        '<stop offset="1" stop-color="#0b0e0c"/></radialGradient>'
        '<linearGradient id="ring" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#e2bf75"/>'
        '<stop offset="1" stop-color="#806739"/></linearGradient></defs>',
        f'<circle cx="{c}" cy="{c}" r="{size * 0.47:.2f}" fill="#514a38"/>',
        f'<circle cx="{c}" cy="{c}" r="{size * 0.45:.2f}" fill="url(#glow)"/>',
        f'<circle cx="{c}" cy="{c}" r="{(size * 0.40 + size * 0.355) / 2:.2f}" fill="none" stroke="url(#ring)" '
        f'stroke-width="{size * 0.045:.2f}"/>',
    ]
    colours = {(True, -1): "#ffd97a", (True, 1): "#b8862c", (False, -1): "#e2bf75", (False, 1): "#8a6526"}
    for p0, p1, p2, is_long, side in draw.star_halves(c, c, size * 0.47, size * 0.28, size * 0.085):
        points = " ".join(f"{x:.2f},{y:.2f}" for x, y in (p0, p1, p2))
        parts.append(f'<polygon points="{points}" fill="{colours[(is_long, side)]}"/>')
    parts.append(f'<circle cx="{c}" cy="{c}" r="{size * 0.035:.2f}" fill="#fff2b0"/>')
    parts.append("</svg>")
    with open(os.path.join(OUT, "quillmere.svg"), "w") as f:
        f.write("\n".join(parts) + "\n")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    draw.HERE = OUT
    for n in SIZES:
        draw.png(f"{n}.png", n, n, draw.emblem(n, False))
    svg()
