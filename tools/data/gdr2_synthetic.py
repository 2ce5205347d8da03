#!/usr/bin/python3
"""Writes synthetic star slices in the layout of the optional Gaia DR2 catalog files, for tests,
benchmarks and a loopback download server. They are NOT Gaia data: positions, magnitudes and
source ids are random draws with a fixed seed.

Patches of sky, each filled uniformly with about 10^4 stars per square degree down to G 20, the
cumulative count growing as 10^(0.35 G):
  the north polar cap above declination 89 degrees;
  2 x 2 degrees around right ascension 10.68, declination +41.27;
  2 x 2 degrees across right ascension 0 on the equator.
Each star has a source id (the 1-degree zone number times 2^35 plus a running number), a position
at epoch 2015.5 (1-degree zones, zone-relative 40-bit positions), G as V and BP, RP as B and R.

Outputs into OUTDIR: "gdr2_0000-1400.kcat" ... "gdr2_1981-2000.kcat" (JSON lines with --jsonl,
for kcat-write), and with --server the files of a download server: each downloadable slice as
"<name>.kcat.zip" and the list "gdr2.kcat.sha1".

Usage: gdr2_synthetic.py OUTDIR [--jsonl] [--writer KCAT_WRITE] [--server SERVERDIR] [--density N]
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import zipfile

import numpy as np

SLICES = [(0, 1400), (1400, 1500), (1500, 1600), (1600, 1700), (1700, 1800), (1800, 1858),
          (1858, 1900), (1900, 1933), (1933, 1960), (1960, 1981), (1981, 2000)]
DOWNLOADABLE = SLICES[3:]
SPEC = {'fields': [7, 34, 35, 45, 46, 47], 'ptype': 1 << 7, 'otype': 18, 'epoch': 20155,
        'nspd': 180, 'nra': 360, 'indexes': [7]}
SEED = 20180425
BRIGHTEST = 6.0
SLOPE = 0.35


def slice_name(lo, hi):
    return f'gdr2_{lo:04d}-{hi:04d}'


def patches(rng, density):
    """(ra, dec) of all stars of the patches."""
    out = []

    def box(ra0, dec0, half):
        area = (2 * half) * np.degrees(np.sin(np.radians(dec0 + half)) - np.sin(np.radians(dec0 - half)))
        n = rng.poisson(density * area)
        ra = (ra0 + rng.uniform(-half, half, n)) % 360.0
        z = rng.uniform(np.sin(np.radians(dec0 - half)), np.sin(np.radians(dec0 + half)), n)
        out.append((ra, np.degrees(np.arcsin(z))))

    cap_area = 2 * np.pi * (1 - np.sin(np.radians(89.0))) * (180 / np.pi) ** 2
    n = rng.poisson(density * cap_area)
    z = rng.uniform(np.sin(np.radians(89.0)), 1.0, n)
    out.append((rng.uniform(0, 360.0, n), np.degrees(np.arcsin(z))))
    box(10.68, 41.27, 1.0)
    box(0.0, 0.0, 1.0)
    return np.concatenate([o[0] for o in out]), np.concatenate([o[1] for o in out])


def stars(density, seed=SEED):
    rng = np.random.default_rng(seed)
    ra, dec = patches(rng, density)
    n = len(ra)
    # Inverse of the cumulative count N(<G) ~ 10^(SLOPE G) between BRIGHTEST and 20.
    lo, hi = 10 ** (SLOPE * BRIGHTEST), 10 ** (SLOPE * 20.0)
    g = np.log10(rng.uniform(lo, hi, n)) / SLOPE
    g = np.minimum(np.round(g, 2), 19.99)
    colour = np.clip(rng.normal(0.8, 0.3, n), -0.5, 1.1)
    bp = np.round(g + 0.4 * colour, 2)  # at most 20.43, inside the 12-bit range
    rp = np.round(g - 0.6 * colour, 2)
    zone = (np.minimum(np.floor(dec + 90), 179) * 360 + np.floor(ra) % 360).astype(np.int64)
    order = np.lexsort((g, zone))
    serial = np.arange(n, dtype=np.int64)
    ids = zone[order] * (1 << 35) + serial + 1
    return {'ra': ra[order], 'dec': dec[order], 'g': g[order], 'bp': bp[order], 'rp': rp[order], 'id': ids}


def slice_rows(s, lo, hi):
    hundredths = np.round(s['g'] * 100).astype(np.int64)
    pick = np.where((hundredths >= lo) & (hundredths < hi))[0]
    for i in pick.tolist():
        yield {'ra': round(float(s['ra'][i]), 9), 'dec': round(float(s['dec'][i]), 9),
               'vmag': float(s['g'][i]), 'bmag': float(s['bp'][i]), 'rmag': float(s['rp'][i]),
               'ids': {'7': str(int(s['id'][i]))}}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('outdir')
    parser.add_argument('--jsonl', action='store_true', help='write JSON lines instead of catalog files')
    parser.add_argument('--writer', help='the kcat-write program')
    parser.add_argument('--server', help='folder for the download server files')
    parser.add_argument('--density', type=float, default=1e4, help='stars per square degree to G 20')
    args = parser.parse_args()
    if not args.jsonl and not args.writer:
        raise SystemExit('gdr2_synthetic: give --writer KCAT_WRITE or --jsonl')
    os.makedirs(args.outdir, exist_ok=True)
    s = stars(args.density)
    for lo, hi in SLICES:
        name = slice_name(lo, hi)
        text = json.dumps({'catalog': SPEC}) + '\n' + ''.join(
            json.dumps(r, separators=(',', ':')) + '\n' for r in slice_rows(s, lo, hi))
        if args.jsonl:
            with open(os.path.join(args.outdir, name + '.jsonl'), 'w') as f:
                f.write(text)
        else:
            subprocess.run([args.writer, '-o', os.path.join(args.outdir, name + '.kcat')],
                           input=text.encode(), check=True)
    if args.server and not args.jsonl:
        os.makedirs(args.server, exist_ok=True)
        lines = []
        for lo, hi in DOWNLOADABLE:
            name = slice_name(lo, hi) + '.kcat'
            data = open(os.path.join(args.outdir, name), 'rb').read()
            lines.append(f'{hashlib.sha1(data).hexdigest()}  {name}\n')
            with zipfile.ZipFile(os.path.join(args.server, name + '.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
                info = zipfile.ZipInfo(name, date_time=(2018, 4, 25, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data)
        with open(os.path.join(args.server, 'gdr2.kcat.sha1'), 'w') as f:
            f.writelines(lines)
    print(f'gdr2_synthetic: {len(s["ra"])} synthetic stars in {len(SLICES)} slices', file=sys.stderr)


if __name__ == '__main__':
    main()
