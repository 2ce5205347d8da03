#!/usr/bin/python3
"""Writes the rows of the bundle's deep-sky catalog ("dso.kcat") as JSON lines for kcat-write.

Source: an SQLite catalog of a planetarium's deep-sky objects (table "cat": type, ra and dec in
degrees, magnitude, name, long_name (a comma-separated list of further designations and common
names), major and minor axis in arcminutes, position angle in degrees).

The catalog: J2000 positions in 2-degree zones (zone-relative 40-bit positions), M, NGC, IC, PGC and
UGC designations from "name" and "long_name" (each indexed, only the objects that have it), the
type, the constellation, the axes in arcseconds, the position angle and the V magnitude. Designations
with component suffixes ("IC 80 NED01", "UGC A 099") have no code and are left out.

Usage: deep_sky_catalog.py OPENNGC.kscat [-o OUTPUT.jsonl]
"""

import argparse
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_rows as cr  # noqa: E402

FIELDS = [0, 1, 2, 3, 17, 34, 35, 38, 39, 40, 41, 43, 45]
SPEC = {'fields': FIELDS, 'ptype': 1 << 1, 'otype': 0, 'epoch': 20000, 'nspd': 90, 'nra': 180,
        'indexes': [0, 1, 2, 3, 17], 'sparseIndexes': True}

# The source's object types -> type codes: open cluster, globular cluster, nebula, planetary
# nebula, supernova remnant, galaxy, asterism, galaxy cluster, dark nebula, quasar; stars and
# multiple stars become stars (18) and double stars (15); anything else (duplicates, objects that
# do not exist) has no type (0).
TYPES = {3: 10, 4: 6, 5: 8, 6: 12, 7: 13, 8: 4, 13: 14, 14: 3, 15: 7, 16: 2, 0: 18, 17: 15}


def objects(path):
    """Each object of the source as (ra, dec, type, magnitude, major, minor, pa, designations
    {type: code}, common names [text])."""
    if not os.path.exists(path):
        raise SystemExit(f'deep_sky_catalog: {path} does not exist')
    db = sqlite3.connect(f'file:{path}?mode=ro', uri=True)
    query = ('select ra, dec, type, magnitude, name, long_name, major_axis, minor_axis, '
             'position_angle from cat order by rowid')
    for ra, dec, kind, mag, name, long_name, major, minor, pa in db.execute(query):
        if ra is None or dec is None:
            continue
        designations, names = {}, []
        for text in [name or ''] + (long_name or '').split(','):
            text = text.strip()
            if not text:
                continue
            parsed = cr.deep_sky_code(text)
            if parsed:
                designations.setdefault(parsed[0], parsed[1])
            elif not text.split(' ')[0] in ('M', 'NGC', 'IC', 'PGC', 'UGC'):
                names.append(text)
        yield (float(ra) % 360.0, float(dec), TYPES.get(kind, 0), cr.optional(mag), cr.optional(major),
               cr.optional(minor), cr.optional(pa), designations, names)
    db.close()


def size(arcminutes):
    if arcminutes is None or not 0 <= round(arcminutes * 60) < 65535:
        return None
    return arcminutes / 60.0


def rows(path):
    items = list(objects(path))
    constellations = cr.constellation_codes([o[0] for o in items], [o[1] for o in items]).tolist()
    for (ra, dec, kind, mag, major, minor, pa, designations, _), constellation in zip(items, constellations):
        if pa is not None and not 0 <= round(pa) < 65535:
            pa = None
        yield cr.clean({'ra': round(ra, 9), 'dec': round(dec, 9), 'type': kind, 'constellation': constellation,
                        'vmag': None if mag is None or not -20.48 <= mag <= 20.46 else round(mag, 2),
                        'asize': size(major), 'bsize': size(minor), 'pa': pa,
                        'ids': {str(t): c for t, c in designations.items()}})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('source')
    parser.add_argument('-o', '--output')
    args = parser.parse_args()
    start = time.time()
    out = open(args.output, 'w', encoding='ascii') if args.output else sys.stdout
    materialised = list(rows(args.source))
    cr.write_catalog(out, SPEC, materialised)
    if args.output:
        out.close()
    print(f'deep_sky_catalog: {len(materialised)} objects in {time.time() - start:.1f} s', file=sys.stderr)


if __name__ == '__main__':
    main()
