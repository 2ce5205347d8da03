"""Helpers of the bundle catalog tests (Debian's python3 with numpy and astropy).

  fixture FOLDER          writes small hand-written sources into FOLDER/src and runs the catalog
                          generators on them: FOLDER/stars.jsonl, dso.jsonl, common.jsonl and
                          FOLDER/gdr2/*.jsonl
  sources STARDIR STEP    decodes the star zone files of STARDIR: prints the count per whole
                          magnitude ("band MAG COUNT") and every STEP-th star ("star RA DEC VMAG")
  starkd INDEX RA DEC R   stars of an astrometry.net index within R degrees of (RA, DEC) through
                          query-starkd, one "RA DEC VT" line each (full precision, via a FITS table)
"""

import os
import sqlite3
import subprocess
import sys
import tempfile

TOOLS = os.environ.get('NL_DATA_TOOLS_DIR', '')
sys.path.insert(0, TOOLS)

# Hand-written stars: (ra, dec, magnitude, B-V, HIP). The first group goes into a record-type-0
# zone file, the second into a record-type-1 file.
HIP_STARS = [
    (279.2347347, 38.7836889, 0.03, 0.0, 91262),   # Vega
    (37.9546, 89.2641, 1.97, 0.64, 11767),         # Polaris
    (5.9, 38.58, 7.4, 1.9, 1901),                  # R And
    (194.0069, 38.3184, 2.85, -0.12, 63125),       # alpha2 CVn
    (0.0009, 38.8594, 9.1, 0.5, 3),
    (359.99999, 0.5, 9.7, 0.4, 0),                 # a Tycho star across the 0/360 seam
    (120.0, -89.9999, 8.8, 1.1, 0),                # next to the south pole
]
FAINT_STARS = [(120.0, -60.0, 9.5, 0.6), (0.001, -0.3, 10.0, 1.0)]

CROSS_ID = """# HIP\t\tSAO\tHD\tHR
91262\t\t67174\t172167\t7001
11767\t\t308\t8890\t424
1901\t\t53610\t\t
63125\t\t63256\t112413\t4915
"""
NAMES = """ 91262|α_Lyr
 91262|3_Lyr
 11767|α_UMi
 11767|1_UMi
 63125|α2_CVn
 63125|12_CVn
     3|P_And
"""
GCVS = ("1901\tR And\tM\t5.8\t0\t15.2\t\tV\t53820.\t409.2\t38\tS3\n"
        "63125\tα2 CVn\tACV\t2.84\t1\t0.06\t\tV\t\t5.46939\t\tA0p\n"
        "91262\tα Lyr\tDSCTC:\t-0.02\t0\t0.07\t\tV\t\t\t\tA0Va\n"
        "3\tV340 And\tEA\t9.0\t0\t9.5\t\tV\t\t2.5\t\t\n")
WDS = ("# HIP, WDS designation, year of observation, position angle, separation\n"
       "3\t00000+3852\t2015\t108\t6.6\n"
       "63125\t12560+3819\t2015\t229\t19.3\n")
STAR_NAMES = """# star names
 91262|_("Vega") 1,2
 11767|_("Polaris") 1
 11767|_("Stella Polaris") 2
 63125|_("Cor Caroli") 1
     3|_("Alnaïr") 1
"""
DEEP_SKY = [
    (8, 10.6847916666667, 41.2690555555556, 4.36, 'M 31', 'Andromeda Galaxy, PGC 2557, UGC 454, NGC 224',
     177.83, 69.66, 35.0),
    (5, 83.8186666666666, -5.38966666666667, 4.0, 'M 42', 'Great Orion Nebula, Orion Nebula, NGC 1976',
     90.0, 60.0, None),
    (8, 226.622916666667, 55.7632222222222, 10.74, 'NGC 5866', 'PGC 53933, UGC 9723, M 102', 6.6, 3.2, 128.0),
    (8, 40.0, -1.5, 14.9, 'IC 186A', None, 0.5, None, None),
    (8, 30.0, 1.0, None, 'IC 80 NED01', 'PGC 100', None, None, None),
    (255, 1.0, 2.0, None, 'IC 11', None, None, None, None),
    (17, 185.552083333333, 58.0830555555556, 9.7, 'M 40', 'Winnecke 4', None, None, None),
    (3, 56.85, 24.1166666666667, 1.6, 'M 45', 'Pleiades', 110.0, None, None),
]


def fixture(folder):
    import zone_stars
    src = os.path.join(folder, 'src')
    os.makedirs(src, exist_ok=True)
    zone_stars.write_zone_file(os.path.join(src, 'stars_0_0v0_8.cat'), 0, 0,
                               [{'ra': r, 'dec': d, 'mag': m, 'bv': bv, 'hip': h} for r, d, m, bv, h in HIP_STARS])
    zone_stars.write_zone_file(os.path.join(src, 'stars_3_1v0_4.cat'), 1, 3,
                               [{'ra': r, 'dec': d, 'mag': m, 'bv': bv} for r, d, m, bv in FAINT_STARS],
                               mag_min=9000, mag_range=1500, mag_steps=30)
    for name, text in (('cross-id.dat', CROSS_ID), ('name.fab', NAMES), ('gcvs_hip_part.dat', GCVS),
                       ('wds_hip_part.dat', WDS), ('star_names.fab', STAR_NAMES)):
        with open(os.path.join(src, name), 'w', encoding='utf-8') as f:
            f.write(text)
    db_path = os.path.join(src, 'deep_sky.sqlite')
    db = sqlite3.connect(db_path)
    db.execute('create table cat(type INT, ra REAL, dec REAL, magnitude REAL, name TEXT, long_name TEXT, '
               'major_axis REAL, minor_axis REAL, position_angle REAL)')
    db.executemany('insert into cat values (?,?,?,?,?,?,?,?,?)', DEEP_SKY)
    db.commit()
    db.close()
    py = sys.executable
    run = lambda *args: subprocess.run([py, *args], check=True, stderr=subprocess.DEVNULL)  # noqa: E731
    run(os.path.join(TOOLS, 'star_catalog.py'), src, '-o', os.path.join(folder, 'stars.jsonl'))
    run(os.path.join(TOOLS, 'deep_sky_catalog.py'), db_path, '-o', os.path.join(folder, 'dso.jsonl'))
    run(os.path.join(TOOLS, 'common_catalog.py'), '--stars', src, '--star-names', os.path.join(src, 'star_names.fab'),
        '--deep-sky', db_path, '-o', os.path.join(folder, 'common.jsonl'))
    run(os.path.join(TOOLS, 'gdr2_synthetic.py'), os.path.join(folder, 'gdr2'), '--jsonl', '--density', '300')


def sources(folder, step):
    import numpy as np
    import star_catalog
    stars = star_catalog.read_stars(folder)
    bands = np.floor(np.round(stars['vmag'], 2)).astype(int)
    for band, count in zip(*np.unique(bands, return_counts=True)):
        print(f'band {band} {count}')
    for i in range(0, len(stars['ra']), step):
        print(f"star {stars['ra'][i]:.10f} {stars['dec'][i]:.10f} {stars['vmag'][i]:.2f}")


def starkd(index, ra, dec, radius):
    from astropy.io import fits
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'stars.fits')
        subprocess.run(['query-starkd', '-o', out, '-r', ra, '-d', dec, '-R', radius, '-t', 'MAG_VT', index],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with fits.open(out) as f:
            table = f[1].data
            for r, d, vt in zip(table['RA'], table['DEC'], table['MAG_VT']):
                print(f'{r:.10f} {d:.10f} {vt:.3f}')


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'fixture':
        fixture(sys.argv[2])
    elif command == 'sources':
        sources(sys.argv[2], int(sys.argv[3]))
    elif command == 'starkd':
        starkd(*sys.argv[2:6])
