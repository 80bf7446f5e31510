#!/usr/bin/python3
"""Prints the benchmark's table from bench/run's results and checks the targets.

  report.py RESULTS.tsv WORKDIR

A results row: workload, system, format, wall seconds, peak KB, and the last
line the command printed (the driver's phase line, OpenCV's in-process
time).
"""
import os
import sys

# The fastest multi-band blender known, on one core (not a Debian package,
# so not run here): seconds and peak MB on comparable workloads.
MULTIBLEND = {"pair": (0.40, 71), "grid": (1.31, 232), "many64": (0.68, None)}


def fields(text):
    """'key value key value …' into a dict of floats (or strings)."""
    words = text.split()
    out = {}
    for k, v in zip(words[::2], words[1::2]):
        try:
            out[k] = float(v)
        except ValueError:
            out[k] = v
    return out


def main():
    results, workdir = sys.argv[1], sys.argv[2]
    rows = {}
    order = []
    for line in open(results):
        parts = line.rstrip("\n").split("\t")
        parts += [""] * (6 - len(parts))
        w, system, fmt, seconds, kb, last = parts[:6]
        if w not in order and w != "python":
            order.append(w)
        rows[(w, system, fmt)] = {
            "failed": seconds == "failed",
            "seconds": float(seconds) if seconds not in ("", "failed") else None,
            "mb": float(kb) / 1024 if kb else None,
            "out": fields(last),
        }

    def get(w, system, fmt):
        return rows.get((w, system, fmt))

    header = (f"{'workload':<15}{'out':<5}{'system':<9}{'seconds':>9}{'peak MB':>9}{'x Quenmix':>11}"
              f"{'MP/s':>7}   {'load / masks / blend / encode (s)':<36}{'model MB':>9}{'meas/model':>11}")
    print(header)
    print("-" * len(header))
    notes = []
    checks = []
    for w in order:
        base = w.replace("-lowbudget", "")
        for fmt in ("tif", "png"):
            ph = get(w, "phases", fmt)
            q = get(w, "quenmix", fmt)
            if ph is None or ph["failed"]:
                continue
            p = ph["out"]
            width, height = (int(v) for v in str(p["composite"]).split("x"))
            mp = width * height / 1e6
            written = p.get("written", 1.0)
            split = f"{p['load']:.2f} / {p['masks']:.2f} / {p['blend']:.2f} / {p['encode']:.2f}"
            if q and not q["failed"]:
                qs, qmb = q["seconds"], q["mb"]
            elif written >= 1:  # the driver's run, the same code as the host's
                qs, qmb = ph["seconds"], ph["mb"]
            else:
                qs, qmb = None, ph["mb"]
            if qs is None:
                # Stopped at its deadline: the time the whole file would take at this pace.
                est = p["load"] + p["masks"] + (p["blend"] + p["encode"]) / max(written, 1e-9)
                print(f"{w:<15}{fmt:<5}{'quenmix':<9}{'~%.0f' % est:>9}{ph['mb']:>9.0f}{'':>11}{mp / est:>7.2f}   "
                      f"{split:<36}{p['model_mb']:>9.0f}{ph['mb'] / p['model_mb']:>11.2f}")
                notes.append(f"{w} {fmt}: stopped after {p['total']:.0f} s with {100 * written:.1f} % of the strips "
                             f"written and {int(p['regenerated'])} pyramids regenerated; '~' extrapolates.")
                continue
            print(f"{w:<15}{fmt:<5}{'quenmix':<9}{qs:>9.2f}{qmb:>9.0f}{1.0:>11.2f}{mp / qs:>7.2f}   "
                  f"{split:<36}{p['model_mb']:>9.0f}{qmb / p['model_mb']:>11.2f}")
            checks.append((f"{w} {fmt}: peak within 15 % of the model", abs(qmb / p["model_mb"] - 1) <= 0.15,
                           f"{qmb:.0f} MB against {p['model_mb']:.0f} MB"))
            lib = get(w, "libpng", fmt)
            if lib and not lib["failed"]:
                enc = lib["out"]["encode"]
                print(f"{'':<15}{'':<5}{'libpng 9':<9}{enc:>9.2f}{'':>9}{'':>11}{'':>7}   "
                      f"the reference encoder alone, on the same pixels")
                checks.append((f"{w} png: encoder no slower than libpng's at level 9", p["encode"] <= 1.1 * enc,
                               f"{p['encode']:.2f} s against {enc:.2f} s"))
            # The encoder set apart, from the same run as the encoder's own time.
            q_net = p["load"] + p["masks"] + p["blend"]
            for system in ("enblend", "opencv", "floor"):
                r = get(w, system, fmt)
                if r is None:
                    continue
                if r["failed"]:
                    print(f"{'':<15}{'':<5}{system:<9}{'failed':>9}")
                    continue
                s = r["seconds"]
                extra = ""
                if system == "opencv":
                    s = r["out"]["elapsed"]  # interpreter start-up left out
                    extra = f"write {r['out']['encode']:.2f} s; start-up left out"
                if system == "enblend" and fmt == "tif":
                    extra = "8-bit LZW TIFF, its default"
                print(f"{'':<15}{'':<5}{system:<9}{s:>9.2f}{r['mb']:>9.0f}{s / qs:>11.2f}{mp / s:>7.2f}   {extra}")
                if system == "enblend":
                    if fmt == "tif":
                        checks.append((f"{w} tif: at most 1/3 of enblend's time", qs <= s / 3,
                                       f"{qs:.2f} s against {s:.2f} s"))
                    else:
                        checks.append((f"{w} png, encoder set apart: at most 1/3 of enblend's time", q_net <= s / 3,
                                       f"{q_net:.2f} s against {s:.2f} s (enblend's own encoder included)"))
                    notes.append(f"{w} {fmt}: peak memory {qmb / r['mb']:.2f} x enblend's")
                if system == "opencv":
                    o_net = s - (r["out"]["encode"] if fmt == "png" else 0)
                    checks.append((f"{w} {fmt}: at most 1/2 of OpenCV's time" + (", encoders set apart" if fmt == "png" else ""),
                                   (q_net if fmt == "png" else qs) <= o_net / 2,
                                   f"{(q_net if fmt == 'png' else qs):.2f} s against {o_net:.2f} s"))
            if fmt == "tif" and base in MULTIBLEND and w == base:
                ms, mmb = MULTIBLEND[base]
                print(f"{'':<15}{'':<5}{'multiblend':<9}{ms:>9.2f}{(mmb or 0):>9.0f}{ms / qs:>11.2f}{mp / ms:>7.2f}   "
                      f"handed-over figure, not run here")
                checks.append((f"{w} tif: no slower than multiblend", qs <= ms, f"{qs:.2f} s against {ms:.2f} s"))
        print()

    def tif_seconds(w):
        r = get(w, "quenmix", "tif")
        return r["seconds"] if r and not r["failed"] else None

    for big, small, limit, what in (("grid", "grid-half", 2.2, "twice the pixels per piece"),
                                    ("many64", "few6", 1.3, "64 small pieces against 6 large")):
        a, b = tif_seconds(big), tif_seconds(small)
        if a and b:
            checks.append((f"{big} / {small} ({what}) at most {limit}", a / b <= limit, f"{a / b:.2f}"))

    for n in notes:
        print("note: " + n)
    print()
    for what, ok, detail in checks:
        print(f"{'met   ' if ok else 'MISSED'} {what}: {detail}")


if __name__ == "__main__":
    main()
