#!/usr/bin/python3
"""Writes the rows of the bundle's catalog of proper names ("common.kcat") as JSON lines.

Sources:
  --stars FOLDER       the star zone files of star_catalog.py (positions and V of HIP stars)
  --star-names FILE    star names of a sky culture: lines 'HIP|_("Name") references'
  --deep-sky FILE      the deep-sky SQLite catalog of deep_sky_catalog.py (common names in
                       "long_name")

One record per name, at the object's absolute J2000 position, with its type, constellation and V
magnitude. An object's first name has identifier type 29, each further name type 30; both are
indexed in byte order of the name. Names are ASCII (accents dropped) and at most 32 bytes.

Usage: common_catalog.py [--stars FOLDER --star-names FILE] [--deep-sky FILE] [-o OUTPUT.jsonl]
"""

import argparse
import os
import re
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_rows as cr  # noqa: E402
import deep_sky_catalog  # noqa: E402
import star_catalog  # noqa: E402

FIELDS = [29, 30, 32, 33, 38, 39, 45]
SPEC = {'fields': FIELDS, 'ptype': 1 << 29, 'otype': 0, 'epoch': 20000, 'indexes': [29, 30],
        'sparseIndexes': True}

NAME_LINE = re.compile(r'\s*(\d+)\|_\("(.*?)"\)')


def star_names(path):
    """HIP -> names in file order (duplicates dropped)."""
    out = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            m = NAME_LINE.match(line)
            if not m:
                continue
            name = cr.ascii_name(m.group(2))
            if name and name not in out.setdefault(int(m.group(1)), []):
                out[int(m.group(1))].append(name)
    return out


def named_objects(stars_folder, names_path, deep_sky_path):
    """(ra, dec, type, vmag, [names]) of every named object."""
    items = []
    if stars_folder and names_path:
        names = star_names(names_path)
        stars = star_catalog.read_stars(stars_folder)
        hip = stars['hip']
        order = np.argsort(hip, kind='stable')
        for number, object_names in names.items():
            at = np.searchsorted(hip[order], number)
            if at >= len(order) or hip[order[at]] != number:
                continue
            i = order[at]
            items.append((float(stars['ra'][i]), float(stars['dec'][i]), 18, round(float(stars['vmag'][i]), 2),
                          object_names))
    if deep_sky_path:
        for ra, dec, kind, mag, _, _, _, _, names in deep_sky_catalog.objects(deep_sky_path):
            names = [n for n in dict.fromkeys(cr.ascii_name(n) for n in names) if n]
            if names:
                items.append((ra, dec, kind, mag, names))
    return items


def rows(stars_folder, names_path, deep_sky_path):
    items = named_objects(stars_folder, names_path, deep_sky_path)
    constellations = cr.constellation_codes([o[0] for o in items], [o[1] for o in items]).tolist()
    for (ra, dec, kind, mag, names), constellation in zip(items, constellations):
        for n, name in enumerate(names):
            yield cr.clean({'ra': round(ra, 9), 'dec': round(dec, 9), 'type': kind,
                            'constellation': constellation,
                            'vmag': None if mag is None or not -20.48 <= mag <= 20.46 else round(mag, 2),
                            'names': {'29' if n == 0 else '30': name}})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--stars')
    parser.add_argument('--star-names')
    parser.add_argument('--deep-sky')
    parser.add_argument('-o', '--output')
    args = parser.parse_args()
    start = time.time()
    out = open(args.output, 'w', encoding='ascii') if args.output else sys.stdout
    materialised = list(rows(args.stars, args.star_names, args.deep_sky))
    cr.write_catalog(out, SPEC, materialised)
    if args.output:
        out.close()
    print(f'common_catalog: {len(materialised)} names in {time.time() - start:.1f} s', file=sys.stderr)


if __name__ == '__main__':
    main()
