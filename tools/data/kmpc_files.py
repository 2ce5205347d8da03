#!/usr/bin/python3
"""Writes the minor-planet data files ("KMPC") from JPL small-body database query results.

Input: the JSON of the SBDB query API as kstars-data ships it (kstars/asteroids.dat and
kstars/comets.dat: {"fields": [...], "data": [[...], ...]}), or small hand-written files of the same
form for tests.

Output, in OUTDIR:
- "MPCMP", "MPCC": information files, one 72-byte record per body (H, G, name);
- "MPCMP_<decade>", "MPCC_<decade>": element files with one block per 1 January and 2 July epoch of
  each year of the decade, the elements propagated two-body (only the mean anomaly moves) from the
  database's epoch (asteroids) or time of perihelion (comets).

Conventions:
- Asteroid names become "(1) Ceres" for numbered bodies (the provisional designation when a
  numbered body has no name) and the bare designation ("1927 LA") otherwise; G defaults to 0.15.
- Comets: H = M1 and G = 4 (the distance term 2.5*G*log r = 10 log r, since K1 is not given); a
  comet without M1 keeps H = NaN and never passes a magnitude test.
- Parabolic orbits (e exactly 1): the record's a holds q, M holds Barker's W = 3k/sqrt(2q^3)*(t - T)
  in degrees and the mean motion its rate (degrees per day), so q is never (1 - e)*a = 0.
- k is the square root of the theory's GM of the Sun (2.959122083684144e-4 au^3/day^2).

    kmpc_files.py OUTDIR --asteroids FILE --comets FILE [--decades 2020 2030]
"""

import argparse
import datetime
import json
import math
import os
import struct
import sys

import numpy as np

K = math.sqrt(2.959122083684144e-4)
MJD_TO_JD = 2400000.5


def julian_date(year, month, day):
    return (datetime.date(year, month, day) - datetime.date(1970, 1, 1)).days + 2440587.5


def epochs(decades):
    out = []
    for decade in decades:
        block = []
        for year in range(decade, decade + 10):
            block += [julian_date(year, 1, 1), julian_date(year, 7, 2)]
        out.append((decade, block))
    return out


def rows(path):
    with open(path, encoding='utf-8') as f:
        doc = json.load(f)
    fields = doc['fields']
    return [dict(zip(fields, row)) for row in doc['data']]


def number(value, default=math.nan):
    if value is None or value == '':
        return default
    return float(value)


def asteroid_name(full_name):
    text = full_name.strip()
    if text.startswith('('):
        return text.strip('()')
    num, _, rest = text.partition(' ')
    rest = rest.strip()
    if rest.startswith('(') and rest.endswith(')'):
        return f'({num}) {rest[1:-1]}'
    if rest.endswith(')') and '(' in rest:
        rest = rest[:rest.rindex('(')].strip()
    return f'({num}) {rest}' if rest else f'({num})'


def name_bytes(name):
    data = name.encode('utf-8')
    if len(data) > 56:
        data = data[:56]
        while data and (data[-1] & 0xC0) == 0x80:
            data = data[:-1]
        if data and data[-1] >= 0xC0:
            data = data[:-1]
    return data.ljust(56, b'\0')


def info_file(path, bodies):
    with open(path, 'wb') as f:
        n = len(bodies)
        f.write(b'KMPC' + struct.pack('<BB2xI8xII4x', 0, 0, 32 + 72 * n, n, 72))
        for h, g, name in bodies:
            f.write(struct.pack('<ff8x', h, g) + name_bytes(name))


def element_file(path, blocks):
    with open(path, 'wb') as f:
        for epoch, records in blocks:
            n = len(records)
            f.write(b'KMPC' + struct.pack('<BB2xI8xII4xd', 1, 0, 40 + 56 * n, n, 56, epoch))
            f.write(np.ascontiguousarray(records, dtype='<f8').tobytes())


def asteroid_elements(asteroids):
    """Per body: (epoch0 JD, M0 deg, w, om, i, e, n deg/day, a); bodies without M are dropped."""
    kept, el = [], []
    for r in asteroids:
        ma = number(r.get('ma'))
        if math.isnan(ma):
            continue
        a = number(r['a'])
        e = number(r['e'])
        n = math.degrees(K / abs(a) ** 1.5)
        kept.append((number(r['H']), number(r.get('G'), 0.15), asteroid_name(r['full_name'])))
        el.append((number(r['epoch_mjd']) + MJD_TO_JD, ma, number(r['w']), number(r['om']), number(r['i']), e, n, a))
    return kept, np.array(el, dtype=float).reshape(-1, 8)


def comet_elements(comets):
    """Per body: (tp JD, 0, w, om, i, e, rate deg/day, a); M at time t is rate*(t - tp)."""
    kept, el = [], []
    for r in comets:
        q = number(r['q'])
        e = number(r['e'])
        tp = number(r['tp'])
        if e == 1:
            a = q
            rate = math.degrees(3 * K / math.sqrt(2 * q ** 3))
        else:
            a = q / (1 - e)
            rate = math.degrees(K / abs(a) ** 1.5)
        kept.append((number(r.get('M1')), 4.0, r['full_name'].strip()))
        el.append((tp, 0.0, number(r['w']), number(r['om']), number(r['i']), e, rate, a))
    return kept, np.array(el, dtype=float).reshape(-1, 8)


def propagate(el, epoch, elliptic_wrap=True):
    """Records (M, w, om, i, e, n, a) at the epoch."""
    M = el[:, 1] + el[:, 6] * (epoch - el[:, 0])
    wrap = el[:, 5] < 1
    M = np.where(wrap, np.mod(M, 360.0), M)
    return np.stack([M, el[:, 2], el[:, 3], el[:, 4], el[:, 5], el[:, 6], el[:, 7]], axis=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('outdir')
    parser.add_argument('--asteroids', required=True)
    parser.add_argument('--comets', required=True)
    parser.add_argument('--decades', type=int, nargs='+', default=[2020, 2030])
    ns = parser.parse_args()
    os.makedirs(ns.outdir, exist_ok=True)

    for prefix, source, convert in (('MPCMP', ns.asteroids, asteroid_elements), ('MPCC', ns.comets, comet_elements)):
        info, el = convert(rows(source))
        info_file(os.path.join(ns.outdir, prefix), info)
        for decade, block_epochs in epochs(ns.decades):
            element_file(os.path.join(ns.outdir, f'{prefix}_{decade:04d}'),
                         [(epoch, propagate(el, epoch)) for epoch in block_epochs])
        print(f'{prefix}: {len(info)} bodies')


if __name__ == '__main__':
    sys.exit(main())
