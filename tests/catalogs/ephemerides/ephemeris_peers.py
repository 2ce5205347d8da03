"""Independent positions for the ephemeris tests, printed one line per body.

    planets JD_UTC...          ephem's astrometric J2000 a_ra, a_dec (degrees) of Mercury-Pluto
    emb JDE...                 the Earth-Moon barycentre from erfa epv00 + moon98, heliocentric
                               equatorial (au), with EMRAT 81.3005699999999
    minor JSON JD_UTC          ephem Elliptical/Parabolic/HyperbolicBody of the SBDB-style rows in
                               the JSON file ({"asteroids": ..., "comets": ...}): ra dec mag
"""
import json
import math
import sys

import ephem


def ephem_date(jd):
    return ephem.Date(jd - 2415020.0)


def planets(dates):
    for jd in dates:
        for body in (ephem.Mercury(), ephem.Venus(), ephem.Mars(), ephem.Jupiter(), ephem.Saturn(),
                     ephem.Uranus(), ephem.Neptune(), ephem.Pluto()):
            body.compute(ephem_date(jd), epoch='2000')
            print(math.degrees(body.a_ra), math.degrees(body.a_dec))


def emb(dates):
    import erfa
    for jde in dates:
        pvh, pvb = erfa.epv00(2451545.0, jde - 2451545.0)
        moon = erfa.moon98(2451545.0, jde - 2451545.0)
        p = pvh['p'] + moon['p'] / (1 + 81.3005699999999)
        print(*p)


def minor(path, jd):
    rows = json.load(open(path))
    for kind in ('asteroids', 'comets'):
        doc = rows[kind]
        for r in (dict(zip(doc['fields'], d)) for d in doc['data']):
            e = float(r['e'])
            if kind == 'asteroids':
                b = ephem.EllipticalBody()
                b._a = float(r['a'])
                b._M = float(r['ma'])
                b._epoch_M = ephem_date(float(r['epoch_mjd']) + 2400000.5)
                b._e = e
                b._H = float(r['H'])
                b._G = float(r['G']) if r.get('G') is not None else 0.15
            else:
                q = float(r['q'])
                tp = ephem_date(float(r['tp']))
                if e < 1:
                    b = ephem.EllipticalBody()
                    b._a = q / (1 - e)
                    b._e = e
                    b._epoch_M = tp
                    b._M = 0
                elif e == 1:
                    b = ephem.ParabolicBody()
                    b._q = q
                    b._epoch_p = tp
                else:
                    b = ephem.HyperbolicBody()
                    b._q = q
                    b._e = e
                    b._epoch_p = tp
                b._g = float(r['M1'])
                b._k = 4.0  # 2.5·k·log r, the program's G
            b._inc = float(r['i'])
            b._Om = float(r['om'])
            b._om = float(r['w'])
            b._epoch = '2000'
            b.compute(ephem_date(jd), epoch='2000')
            print(math.degrees(b.a_ra), math.degrees(b.a_dec), b.mag, b.earth_distance)


if __name__ == '__main__':
    command, args = sys.argv[1], sys.argv[2:]
    if command == 'planets':
        planets([float(a) for a in args])
    elif command == 'emb':
        emb([float(a) for a in args])
    else:
        minor(args[0], float(args[1]))
