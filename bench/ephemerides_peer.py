"""Times python3-ephem on the minor bodies of the bundle's sources: every asteroid and comet of
kstars-data's asteroids.dat and comets.dat, made once as ephem bodies with the database's elements,
then computed at one date (best of three). Prints the body count, the seconds and how many bodies ephem refused.
With "planets", Mercury to Pluto (the Earth aside) are computed too, as the solar-system catalog does.

    ephemerides_peer.py KSTARS_DIR JD_UTC [planets]
"""
import json
import math
import sys
import time

import ephem


def bodies(folder):
    out = []
    doc = json.load(open(f'{folder}/asteroids.dat'))
    for r in (dict(zip(doc['fields'], d)) for d in doc['data']):
        if r['ma'] is None:
            continue
        b = ephem.EllipticalBody()
        b._a, b._e, b._M = float(r['a']), float(r['e']), float(r['ma'])
        b._epoch_M = ephem.Date(float(r['epoch_mjd']) + 2400000.5 - 2415020.0)
        b._H, b._G = float(r['H']), float(r['G'] or 0.15)
        b._inc, b._Om, b._om, b._epoch = float(r['i']), float(r['om']), float(r['w']), '2000'
        out.append(b)
    doc = json.load(open(f'{folder}/comets.dat'))
    for r in (dict(zip(doc['fields'], d)) for d in doc['data']):
        q, e, tp = float(r['q']), float(r['e']), ephem.Date(float(r['tp']) - 2415020.0)
        if e < 1:
            b = ephem.EllipticalBody()
            b._a, b._e, b._epoch_M, b._M = q / (1 - e), e, tp, 0
        elif e == 1:
            b = ephem.ParabolicBody()
            b._q, b._epoch_p = q, tp
        else:
            b = ephem.HyperbolicBody()
            b._q, b._e, b._epoch_p = q, e, tp
        b._g, b._k = float(r['M1'] or 'nan'), 4.0
        b._inc, b._Om, b._om, b._epoch = float(r['i']), float(r['om']), float(r['w']), '2000'
        out.append(b)
    return out


def main():
    all_bodies = bodies(sys.argv[1])
    if len(sys.argv) > 3 and sys.argv[3] == 'planets':
        all_bodies = [ephem.Mercury(), ephem.Venus(), ephem.Mars(), ephem.Jupiter(), ephem.Saturn(),
                      ephem.Uranus(), ephem.Neptune(), ephem.Pluto()] + all_bodies
    date = ephem.Date(float(sys.argv[2]) - 2415020.0)
    best = math.inf
    for _ in range(3):
        start = time.perf_counter()
        refused = 0
        for b in all_bodies:
            try:
                b.compute(date, epoch='2000')
                b.a_ra, b.a_dec, b.mag
            except RuntimeError:  # ephem refuses far-away near-parabolic orbits
                refused += 1
        best = min(best, time.perf_counter() - start)
    print(len(all_bodies), best, refused)


if __name__ == '__main__':
    main()
