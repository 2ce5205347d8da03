#!/usr/bin/python3
"""Writes the rows of the bundle's star catalog ("stars.kcat") as JSON lines for kcat-write.

Sources, all in one folder (the star folder of a planetarium's data package, or a test fixture):
  stars_0_0v0_8.cat, stars_1_0v0_8.cat, stars_2_0v0_8.cat   zone files of record type 0 (HIP stars
                                                            and Tycho stars without a HIP number)
  stars_3_1v0_4.cat                                         zone file of record type 1 (no ids)
  cross-id.dat     HIP, SAO, HD, HR (tab-separated; '#' comments)
  name.fab         HIP|designation: Bayer ('α_And', 'γ1_And', 'b_Pup') or Flamsteed ('22_And')
  gcvs_hip_part.dat  HIP, GCVS designation, type, maximum, flag (0 minimum, 1 amplitude,
                   2 fainter than), minimum, ..., period in days (tenth column)
  wds_hip_part.dat   HIP, WDS designation, year, position angle (degrees), separation (arcsec)
Missing zone files are left out; missing designation files give no designations of that kind.

The catalog: J2000 positions at epoch 2000.0 in 1-degree zones (zone-relative 40-bit positions),
V and B packed, the constellation of each star, type 15 (double), 16 (variable) or 17 (both) for
stars in the double- and variable-star lists and 18 otherwise; indexes on HIP, HD, SAO, HR, Bayer,
Flamsteed, GCVS and WDS holding only the stars that have the designation.

Usage: star_catalog.py STAR_FOLDER [-o OUTPUT.jsonl] [--report REPORT]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_rows as cr  # noqa: E402
import zone_stars  # noqa: E402

ZONE_FILES = ('stars_0_0v0_8.cat', 'stars_1_0v0_8.cat', 'stars_2_0v0_8.cat', 'stars_3_1v0_4.cat')
FIELDS = [4, 6, 9, 10, 11, 13, 14, 15, 34, 35, 38, 39, 42, 43, 45, 46, 51, 52, 53]
INDEXES = [13, 10, 11, 9, 14, 15, 4, 6]
SPEC = {'fields': FIELDS, 'ptype': 1 << 8, 'otype': 18, 'epoch': 20000, 'nspd': 180, 'nra': 360,
        'indexes': INDEXES, 'sparseIndexes': True}


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding='utf-8') as f:
        return [line.rstrip('\n') for line in f if line.strip() and not line.startswith('#')]


def read_cross_ids(path):
    ids = {}
    for line in read_lines(path):
        parts = line.split('\t')
        parts += [''] * (5 - len(parts))
        try:
            hip = int(parts[0])
        except ValueError:
            continue
        entry = {}
        for column, t in ((2, 11), (3, 10), (4, 9)):
            text = parts[column].strip()
            if text.isdigit() and int(text) > 0:
                entry[t] = int(text)
        if 9 in entry and entry[9] > 65535:
            del entry[9]
        ids.setdefault(hip, entry)
    return ids


def read_designations(path):
    """HIP -> {14: Bayer code, 15: Flamsteed code}, the first of each kind."""
    out = {}
    for line in read_lines(path):
        if '|' not in line:
            continue
        hip_text, name = line.split('|', 1)
        try:
            hip = int(hip_text)
        except ValueError:
            continue
        parts = name.strip().split('_')
        if len(parts) < 2:
            continue
        head, abbreviation = parts[0], parts[1]
        entry = out.setdefault(hip, {})
        if head.isdigit():
            code = cr.flamsteed_code(int(head), abbreviation)
            if code:
                entry.setdefault(15, code)
            continue
        letter = head.rstrip('0123456789')
        digits = head[len(letter):]
        code = cr.bayer_code(letter, int(digits) if digits else 0, abbreviation)
        if code:
            entry.setdefault(14, code)
    return out


def number(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if value == value else None


def read_variables(path):
    """HIP -> (GCVS code, magnitude at maximum, at minimum, period in seconds)."""
    out = {}
    for line in read_lines(path):
        parts = line.split('\t')
        parts += [''] * (12 - len(parts))
        try:
            hip = int(parts[0])
        except ValueError:
            continue
        code = cr.gcvs_code(parts[1])
        if not code or hip in out:
            continue
        brightest, flag, faintest = number(parts[3]), parts[4].strip(), number(parts[5])
        if faintest is not None and flag == '1' and brightest is not None:
            faintest = brightest + faintest
        period = number(parts[9])
        seconds = period * 86400 if period is not None and 0 < period * 86400 <= 4294967294 else None
        out[hip] = (code, brightest, faintest, seconds)
    return out


def read_doubles(path):
    """HIP -> (WDS code, position angle in degrees, separation in degrees)."""
    out = {}
    for line in read_lines(path):
        parts = line.split('\t')
        if len(parts) < 5:
            continue
        try:
            hip = int(parts[0])
        except ValueError:
            continue
        code = cr.wds_code(parts[1])
        if not code or hip in out:
            continue
        pa, separation = number(parts[3]), number(parts[4])
        if pa is not None and not 0 <= round(pa) < 65535:
            pa = None
        if separation is not None and not 0 <= round(separation * 10) < 65535:
            separation = None
        out[hip] = (code, pa, separation / 3600 if separation is not None else None)
    return out


def magnitude(value):
    return None if value is None or not -20.48 <= value <= 20.46 else round(value, 2)


def read_stars(folder):
    parts = [zone_stars.read_zone_file(os.path.join(folder, name))
             for name in ZONE_FILES if os.path.exists(os.path.join(folder, name))]
    if not parts:
        raise SystemExit(f'star_catalog: no zone file in {folder}')
    return {key: np.concatenate([p[key] for p in parts]) for key in parts[0]}


def rows(folder):
    stars = read_stars(folder)
    cross = read_cross_ids(os.path.join(folder, 'cross-id.dat'))
    names = read_designations(os.path.join(folder, 'name.fab'))
    variables = read_variables(os.path.join(folder, 'gcvs_hip_part.dat'))
    doubles = read_doubles(os.path.join(folder, 'wds_hip_part.dat'))
    constellations = cr.constellation_codes(stars['ra'], stars['dec'])
    ra = np.round(stars['ra'], 9).tolist()
    dec = np.round(stars['dec'], 9).tolist()
    vmag = np.round(stars['vmag'], 2).tolist()
    bmag = np.round(stars['vmag'] + stars['bv'], 2).tolist()
    hips = stars['hip'].tolist()
    constellations = constellations.tolist()
    for i in range(len(ra)):
        row = {'ra': ra[i], 'dec': dec[i], 'vmag': magnitude(vmag[i]), 'bmag': magnitude(bmag[i]),
               'constellation': constellations[i]}
        hip = hips[i]
        if hip > 0:
            ids = {13: hip}
            ids.update(cross.get(hip, {}))
            ids.update(names.get(hip, {}))
            kind = 0
            if hip in variables:
                code, brightest, faintest, period = variables[hip]
                ids[4] = code
                row.update(vmagmax=magnitude(brightest), vmagmin=magnitude(faintest), period=period)
                kind |= 1
            if hip in doubles:
                code, pa, separation = doubles[hip]
                ids[6] = code
                row.update(pa=pa, separation=separation)
                kind |= 2
            if kind:
                row['type'] = {1: 16, 2: 15, 3: 17}[kind]
            row['ids'] = {str(t): c for t, c in ids.items()}
        yield cr.clean(row)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('folder')
    parser.add_argument('-o', '--output')
    parser.add_argument('--report')
    args = parser.parse_args()
    start = time.time()
    out = open(args.output, 'w', encoding='ascii') if args.output else sys.stdout
    counted = []

    def counting(it):
        for row in it:
            counted.append(1)
            yield row

    cr.write_catalog(out, SPEC, counting(rows(args.folder)))
    if args.output:
        out.close()
    if args.report:
        with open(args.report, 'w') as f:
            f.write(f'{len(counted)} stars\n')
    print(f'star_catalog: {len(counted)} stars in {time.time() - start:.1f} s', file=sys.stderr)


if __name__ == '__main__':
    main()
