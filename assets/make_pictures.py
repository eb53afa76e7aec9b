#!/usr/bin/env python3
"""Background pictures of the front panel, written as SVG (800 x 480).

The meter scales are computed from the needle geometry the monitor loop uses:
pivots (210, 260) and (590, 260), a needle of radius 200 with an offset of 15,
swinging from +0.24 to -0.24 of a half turn, so every tick lies exactly under
the needle at its value. The lower part of every picture stays dark and plain:
status rows (y 278-332), notice line, alarm boxes (370-415), soft keys (420-479).

usage: make_pictures.py OUTDIR   (writes one NAME.svg per picture)
"""
import math
import os
import sys

W, H = 800, 480
PI_K = 3.141692653  # the needle formula's constant
HALF_PI_K = 1.5708463265
FONT = "DejaVu Sans"

# Colours
DARK = "#14181d"
DARKER = "#0d1014"
FACE_TOP = "#f7f1e1"
FACE_BOT = "#e9dfc6"
INK = "#1d1d1d"
ORANGE = "#fa9600"
RED = "#d7261e"
YELLOW = "#e8b400"
GREEN = "#3f9b3f"

CONV_SWR = [(1.0, 0), (1.5, 11), (2.0, 20), (3.0, 30), (4.0, 36), (5.0, 40), (6.0, 43), (7.0, 45),
            (8.0, 47), (9.0, 48), (10.0, 50), (100.0, 60)]


def swr_pos(x):
    if x < CONV_SWR[0][0]:
        return 0.0
    for i, (s1, m1) in enumerate(CONV_SWR):
        if s1 > x:
            s0, m0 = CONV_SWR[i - 1]
            return m0 + (m1 - m0) * (x - s0) / (s1 - s0)
    return 60.0


def theta(v, full):
    return (0.24 - v * 0.48 / full) * PI_K


def tip(th):
    """Needle end relative to the pivot, as the monitor loop draws it."""
    return (-200 * math.sin(th) + 15 * math.cos(th + HALF_PI_K),
            -200 * math.cos(th) + 15 * math.sin(th + HALF_PI_K))


def at(cx, cy, th, f):
    dx, dy = tip(th)
    return cx + f * dx, cy + f * dy


def fmt(v):
    return ("%.2f" % v).rstrip("0").rstrip(".")


class Svg:
    def __init__(self):
        self.parts = []
        self.defs = []

    def add(self, s):
        self.parts.append(s)

    def text(self, x, y, s, size, fill, anchor="middle", weight="normal", spacing=0, extra=""):
        self.add('<text x="%s" y="%s" font-family="%s" font-size="%s" font-weight="%s" fill="%s" '
                 'text-anchor="%s" letter-spacing="%s" %s>%s</text>'
                 % (fmt(x), fmt(y), FONT, size, weight, fill, anchor, spacing, extra, s))

    def rect(self, x, y, w, h, fill, rx=0, stroke="none", sw=0):
        self.add('<rect x="%s" y="%s" width="%s" height="%s" rx="%s" fill="%s" stroke="%s" stroke-width="%s"/>'
                 % (fmt(x), fmt(y), fmt(w), fmt(h), rx, fill, stroke, sw))

    def line(self, x0, y0, x1, y1, stroke, sw):
        self.add('<line x1="%s" y1="%s" x2="%s" y2="%s" stroke="%s" stroke-width="%s" stroke-linecap="butt"/>'
                 % (fmt(x0), fmt(y0), fmt(x1), fmt(y1), stroke, sw))

    def poly(self, pts, fill, stroke="none", sw=0, closed=True):
        d = " ".join("%s,%s" % (fmt(x), fmt(y)) for x, y in pts)
        tag = "polygon" if closed else "polyline"
        self.add('<%s points="%s" fill="%s" stroke="%s" stroke-width="%s" stroke-linejoin="round"/>'
                 % (tag, d, fill, stroke, sw))

    def write(self, path):
        with open(path, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n')
            f.write('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n'
                    % (W, H, W, H))
            # A fully opaque picture would be written as RGB: the mask leaves one
            # corner pixel (under the soft-key bar; the loader ignores alpha)
            # very slightly transparent, which keeps the file RGBA.
            f.write('<defs>\n<mask id="rgba" maskUnits="userSpaceOnUse" x="0" y="0" width="%d" height="%d">'
                    '<rect width="%d" height="%d" fill="#ffffff"/>'
                    '<rect x="%d" y="%d" width="1" height="1" fill="#f0f0f0"/></mask>\n%s\n</defs>\n'
                    % (W, H, W, H, W - 1, H - 1, "\n".join(self.defs)))
            f.write('<g mask="url(#rgba)">\n')
            f.write("\n".join(self.parts))
            f.write("\n</g>")
            f.write("\n</svg>\n")


def base(svg):
    """Dark panel with the status bar on top."""
    svg.defs.append('<linearGradient id="panel" x1="0" y1="0" x2="0" y2="1">'
                    '<stop offset="0" stop-color="#1a1f25"/><stop offset="1" stop-color="#0f1216"/>'
                    '</linearGradient>')
    svg.rect(0, 0, W, H, "url(#panel)")
    svg.rect(0, 0, W, 24, DARKER)
    svg.line(0, 24.5, W, 24.5, "#2c333b", 1)


# ---------------------------------------------------------------------------
# Meters

ARC_F = 0.885     # scale line, as a fraction of the needle
ZONE_IN = 0.835   # coloured band inside the scale line
MINOR_F = 0.925
MID_F = 0.945
MAJOR_F = 0.97
NUM_F = 1.075


def arc(cx, cy, f, v0, v1, full, pos=lambda v: v, steps=120):
    return [at(cx, cy, theta(pos(v0 + (v1 - v0) * i / steps), full), f) for i in range(steps + 1)]


def zone(svg, cx, cy, v0, v1, full, colour, pos=lambda v: v):
    outer = arc(cx, cy, ARC_F, v0, v1, full, pos)
    inner = arc(cx, cy, ZONE_IN, v0, v1, full, pos)
    svg.poly(outer + inner[::-1], colour)


def tick(svg, cx, cy, p, full, f1, width, colour=INK):
    th = theta(p, full)
    x0, y0 = at(cx, cy, th, ARC_F)
    x1, y1 = at(cx, cy, th, f1)
    svg.line(x0, y0, x1, y1, colour, width)


def number(svg, cx, cy, p, full, label, size=15):
    x, y = at(cx, cy, theta(p, full), NUM_F)
    svg.text(x, y + size * 0.36, label, size, INK, weight="bold")


def power_scale(svg, cx, cy, full):
    """0..full watts: a tick every division, a number every major one."""
    if full == 60:
        minor, mid, major = 2, 10, 10
    else:
        minor, mid, major = 4, 20, 20
    zone(svg, cx, cy, full * 5 / 6, full, full, RED)
    svg.poly(arc(cx, cy, ARC_F, 0, full, full), "none", INK, 2, closed=False)
    for v in range(0, full + 1, minor):
        if v % major == 0:
            tick(svg, cx, cy, v, full, MAJOR_F, 2.6)
            number(svg, cx, cy, v, full, str(v))
        elif v % mid == 0:
            tick(svg, cx, cy, v, full, MID_F, 1.8)
        else:
            tick(svg, cx, cy, v, full, MINOR_F, 1.3)
    x, y = at(cx, cy, 0.0, 0.70)
    svg.text(x, y, "WATTS", 11, "#6b655a", weight="bold", spacing=2)


def swr_scale(svg, cx, cy):
    full = 60
    zone(svg, cx, cy, 2.0, 3.0, full, YELLOW, swr_pos)
    zone(svg, cx, cy, 3.0, 100.0, full, RED, lambda v: swr_pos(v))
    svg.poly(arc(cx, cy, ARC_F, 0, 60, full), "none", INK, 2, closed=False)
    minors = [1.1, 1.2, 1.3, 1.4, 1.6, 1.7, 1.8, 1.9, 2.5, 3.5, 4.5, 6, 8, 9, 20, 50]
    majors = [(1.0, "1"), (1.5, "1.5"), (2.0, "2"), (3.0, "3"), (4.0, "4"), (5.0, "5"), (7.0, "7"),
              (10.0, "10"), (100.0, "\u221e")]
    for v in minors:
        tick(svg, cx, cy, swr_pos(v), full, MID_F if v in (2.5, 6, 8, 9) else MINOR_F, 1.4)
    for v, label in majors:
        tick(svg, cx, cy, swr_pos(v), full, MAJOR_F, 2.6)
        number(svg, cx, cy, swr_pos(v), full, label, 17 if label == "\u221e" else 15)
    x, y = at(cx, cy, 0.0, 0.70)
    svg.text(x, y, "SWR", 11, "#6b655a", weight="bold", spacing=2)


def hub(svg, cx, cy):
    svg.add('<circle cx="%d" cy="%d" r="11" fill="#2a2d31" stroke="#8b8478" stroke-width="1.5"/>' % (cx, cy))
    svg.add('<circle cx="%d" cy="%d" r="3" fill="#55595e"/>' % (cx, cy))


def meters(left_full, right):
    svg = Svg()
    base(svg)
    svg.defs.append('<linearGradient id="face" x1="0" y1="0" x2="0" y2="1">'
                    '<stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/></linearGradient>'
                    % (FACE_TOP, FACE_BOT))
    # One face for both meters; the frequency window sits between them on top.
    svg.rect(4, 27, 792, 246, "#3a3f45", rx=9)
    svg.rect(7, 30, 786, 240, "url(#face)", rx=7)
    svg.rect(326, 29, 168, 33, "#efe6cf", rx=4, stroke="#b9ae94", sw=1)
    svg.line(400, 70, 400, 168, "#d3c8ae", 1)
    svg.line(400, 216, 400, 262, "#d3c8ae", 1)
    power_scale(svg, 210, 260, left_full)
    if right == "swr":
        swr_scale(svg, 590, 260)
    else:
        power_scale(svg, 590, 260, 60)
    hub(svg, 210, 260)
    hub(svg, 590, 260)
    svg.text(400, 262, "ZEM LUM", 10, "#8b8478", weight="bold", spacing=3)
    return svg


# ---------------------------------------------------------------------------
# Spectrum, splash and plain panels

def spectrum():
    svg = Svg()
    base(svg)
    svg.rect(4, 27, 792, 246, "#2a3038", rx=9)
    svg.rect(7, 30, 786, 240, "#070a0e", rx=7)
    return svg


def splash(model):
    svg = Svg()
    svg.defs.append('<radialGradient id="glow" cx="0.5" cy="0.38" r="0.75">'
                    '<stop offset="0" stop-color="#27303a"/><stop offset="1" stop-color="#0b0d10"/>'
                    '</radialGradient>')
    svg.rect(0, 0, W, H, "url(#glow)")
    svg.text(400, 190, "ZEM LUM", 92, "#f2f2f2", weight="bold", spacing=6)
    svg.rect(150, 212, 500, 4, ORANGE)
    svg.text(400, 252, "HF + 50 MHz LINEAR AMPLIFIER", 22, "#c9ced4", weight="bold", spacing=3)
    svg.text(400, 282, "with automatic antenna tuner", 18, "#8f979f", spacing=1)
    svg.rect(340, 304, 120, 38, ORANGE, rx=6)
    svg.text(400, 331, model, 24, "#14181d", weight="bold")
    svg.line(0, 455.5, W, 455.5, "#262c33", 1)
    return svg


def plain(title):
    svg = Svg()
    base(svg)
    svg.rect(4, 27, 792, 340, "none", rx=8, stroke="#2c343d", sw=1.5)
    if title:
        svg.text(778, 46, title, 11, "#4b545e", anchor="end", weight="bold", spacing=2)
    return svg


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    pictures = {
        "img1": meters(60, "power"),
        "img1b": meters(120, "power"),
        "img3": meters(60, "swr"),
        "img3b": meters(120, "swr"),
        "m5a": spectrum(),
        "start": splash("60 W"),
        "start120": splash("120 W"),
        "status": plain("STATUS"),
        "statusB": plain(""),
    }
    for name, svg in pictures.items():
        svg.write(os.path.join(out, name + ".svg"))


if __name__ == "__main__":
    main()
