#!/usr/bin/python3
"""bench.py -- the tool's workloads timed as processes against peers in the same run.

The peers: CFITSIO programs doing the same work (peer_info.c, peer_survey.c beside this file)
and astropy's fitsinfo and fitsheader -f scripts from Debian's python3-astropy.

Makes its fixtures in a scratch directory (a file of 2000 HDUs; 5,000 small files with the
surveyed keywords), runs each command several times with a warm page cache, and prints the
median wall time of each and the ratios peer / kelpa.

    bench.py KELPA PEER_INFO PEER_SURVEY [--repeat N] [--astropy-repeat N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def card(text):
    return text.ljust(80).encode()


def header(cards):
    b = b"".join(card(c) for c in cards) + card("END")
    return b + b" " * (-len(b) % 2880)


def hdufile(path, nhdu):
    """A primary image and nhdu - 1 small IMAGE extensions, each with a few keywords."""
    with open(path, "wb") as f:
        f.write(header(["SIMPLE  =                    T", "BITPIX  =                   16",
                        "NAXIS   =                    0", "EXTEND  =                    T"]))
        data = b"\0" * 200 + b"\0" * (2880 - 200)
        for i in range(1, nhdu):
            f.write(header(["XTENSION= 'IMAGE   '", "BITPIX  =                   16",
                            "NAXIS   =                    2", "NAXIS1  =                   10",
                            "NAXIS2  =                   10", "PCOUNT  =                    0",
                            "GCOUNT  =                    1", f"EXTNAME = 'CCD{i:04d}'",
                            f"EXTVER  = {i:20d}", "BUNIT   = 'adu     '"]))
            f.write(data)


def smallfiles(directory, n):
    """n files of one small image each, with the five surveyed keywords among others."""
    paths = []
    for i in range(n):
        path = os.path.join(directory, f"obs{i:05d}.fits")
        with open(path, "wb") as f:
            f.write(header([
                "SIMPLE  =                    T", "BITPIX  =                   16",
                "NAXIS   =                    2", "NAXIS1  =                   16",
                "NAXIS2  =                   16", "EXTEND  =                    T",
                "TELESCOP= 'KELPA-1 '", "INSTRUME= 'CAM     '",
                f"OBJECT  = 'FIELD {i % 97:03d}'", f"DATE-OBS= '2024-03-{1 + i % 28:02d}T22:15:00'",
                f"EXPTIME = {30.0 + i % 7:20.1f}", f"AIRMASS = {1.0 + (i % 50) / 100:20.2f}",
                "FILTER  = 'R       '", "OBSERVER= 'bench   '",
                "COMMENT a small image for the survey benchmark"]))
            f.write(b"\0" * 2880)
        paths.append(path)
    return paths


def runonce(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - t


def timeall(cmds, repeat):
    """Median wall times of the commands, after one warm-up run each. The commands take turns
    round by round, so a slow spell of the (shared) machine falls on all of them alike."""
    for cmd in cmds:
        runonce(cmd)
    times = [[] for _ in cmds]
    for _ in range(repeat):
        for i, cmd in enumerate(cmds):
            times[i].append(runonce(cmd))
    return [statistics.median(t) for t in times]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kelpa")
    ap.add_argument("peer_info")
    ap.add_argument("peer_survey")
    ap.add_argument("--repeat", type=int, default=21)
    ap.add_argument("--astropy-repeat", type=int, default=3)
    ap.add_argument("--ratios", help="also write the ratios as tab-separated lines "
                    "(workload, peer, ratio, target) for bench/compare.py")
    args = ap.parse_args()
    python = "/usr/bin/python3"

    def astropy(script):
        # The modules define main() without running it under -m: call it.
        return [python, "-c", f"from astropy.io.fits.scripts.{script} import main; main()"]
    scratch = tempfile.mkdtemp(prefix="kelpa-bench-")
    try:
        many = os.path.join(scratch, "hdus2000.fits")
        hdufile(many, 2000)
        small = os.path.join(scratch, "small.fits")
        hdufile(small, 4)
        obs = os.path.join(scratch, "obs")
        os.mkdir(obs)
        files = smallfiles(obs, 5000)
        keys = ["OBJECT", "DATE-OBS", "EXPTIME", "FILTER", "AIRMASS"]

        rows = []

        def workload(name, kelpa, peers, slow=None):
            """Times kelpa and its fast peers together; a slow peer (astropy) fewer times, beside
            as many runs of kelpa."""
            cmds = [kelpa] + [cmd for _, cmd in peers]
            times = timeall(cmds, args.repeat)
            rows.append((name, "kelpa", times[0], None))
            for (peer, _), t in zip(peers, times[1:]):
                rows.append((name, peer, t, t / times[0]))
            if slow:
                peer, cmd = slow
                k, t = timeall([kelpa, cmd], args.astropy_repeat)
                rows.append((name, peer, t, t / k))

        workload("start-up: info of a 4-HDU file", [args.kelpa, "info", small],
                 [("/bin/true (process start alone)", ["/bin/true"]),
                  ("CFITSIO peer_info", [args.peer_info, small])])
        workload("info of a 2000-HDU file", [args.kelpa, "info", many],
                 [("CFITSIO peer_info", [args.peer_info, many])],
                 ("astropy fitsinfo", astropy("fitsinfo") + [many]))
        fitsheader = astropy("fitsheader") + ["-f", "-e", "0"]
        for key in keys:
            fitsheader += ["-k", key]
        workload("survey of 5 keywords in 5,000 files",
                 [args.kelpa, "survey", "-k", ",".join(keys)] + files,
                 [("CFITSIO peer_survey", [args.peer_survey, ",".join(keys)] + files)],
                 ("astropy fitsheader -f", fitsheader + files))

        print(f"{'workload':40} {'program':34} {'median':>10} {'peer/kelpa':>10}")
        for name, prog, t, ratio in rows:
            print(f"{name:40} {prog:34} {t * 1000:8.2f}ms {'' if ratio is None else f'{ratio:9.1f}x':>10}")
        if args.ratios:
            with open(args.ratios, "w") as f:
                for name, prog, _, ratio in rows:
                    if ratio is not None:
                        f.write(f"tool: {name}\t{prog}\t{ratio:.4f}\t0\n")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
