"""Times python3-ephem on the minor bodies of the bundle's sources: every asteroid and comet of
kstars-data's asteroids.dat and comets.dat, made once as ephem bodies with the database's elements,
then computed at one date (best of three). Prints the body count, the seconds and how many bodies ephem refused.
With "planets", Mercury to Pluto (the Earth aside) are computed too, as the solar-system catalog does.
With "list", every body is computed once and printed on its own line for a comparison body by body:
kind ("a" asteroid, "c" comet), the name the bundle's files give it, astrometric J2000 right ascension
and declination (degrees), magnitude and distance from the Earth (au), separated by tabs; a body ephem
refuses prints only its kind and name.

Each line of the list also carries a referee's place and distance (referee() below) for the bodies
ephem gets wrong.

    ephemerides_peer.py KSTARS_DIR JD_UTC [planets | list JD_TT]
"""
import json
import math
import os
import sys
import time

import ephem

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tools', 'data'))
from kmpc_files import asteroid_name, name_bytes  # noqa: E402  (the names the bundle's files carry)


def stored(name):
    return name_bytes(name).rstrip(b'\0').decode('utf-8')


# The kind and bundle name of each body bodies() made, in its order (ephem's bodies take no
# attributes of ours), and its elements in double precision for the referee below: perihelion
# distance (au), eccentricity, inclination, argument of perihelion, node (degrees, ecliptic J2000)
# and time of perihelion (JD TT).
labels = []
elements = []
K = 0.01720209895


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
        labels.append(('a', stored(asteroid_name(r['full_name']))))
        a, e, n = float(r['a']), float(r['e']), math.degrees(K / float(r['a']) ** 1.5)
        elements.append((a * (1 - e), e, float(r['i']), float(r['w']), float(r['om']),
                         float(r['epoch_mjd']) + 2400000.5 - float(r['ma']) / n))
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
        labels.append(('c', stored(r['full_name'].strip())))
        elements.append((q, e, float(r['i']), float(r['w']), float(r['om']), float(r['tp'])))
        out.append(b)
    return out


def referee(jd_tt):
    """Astrometric places (degrees) and distances (au) of every body of `elements` from the
    geocentre, by two-body motion in double precision (ephem keeps elements in single precision,
    which moves far-out long-period comets by up to a minute of arc): Kepler's equation for the
    ellipses, the universal variable for parabolas and hyperbolas, erfa's Earth, light time."""
    import erfa
    import numpy as np
    el = np.array(elements, dtype=float)
    q, e = el[:, 0], el[:, 1]
    i, w, om = (np.radians(el[:, k]) for k in (2, 3, 4))
    tp = el[:, 5]
    earth = np.asarray(erfa.epv00(2400000.5, jd_tt - 2400000.5)[0]['p'], dtype=float)
    eps = math.radians(84381.406 / 3600)
    # Perifocal unit vectors in the ecliptic, then turned to the equator.
    P = np.stack([np.cos(om) * np.cos(w) - np.sin(om) * np.sin(w) * np.cos(i),
                  np.sin(om) * np.cos(w) + np.cos(om) * np.sin(w) * np.cos(i), np.sin(w) * np.sin(i)], 1)
    Q = np.stack([-np.cos(om) * np.sin(w) - np.sin(om) * np.cos(w) * np.cos(i),
                  -np.sin(om) * np.sin(w) + np.cos(om) * np.cos(w) * np.cos(i), np.cos(w) * np.sin(i)], 1)
    turn = np.array([[1, 0, 0], [0, math.cos(eps), -math.sin(eps)], [0, math.sin(eps), math.cos(eps)]])

    def perifocal(dt):
        x, y = np.zeros_like(q), np.zeros_like(q)
        ell = e < 1
        a = q[ell] / (1 - e[ell])
        M = np.remainder(K / a ** 1.5 * dt[ell] + math.pi, 2 * math.pi) - math.pi
        E = M + 0.85 * e[ell] * np.sign(np.sin(M))  # Danby's start: Newton converges from it for any e < 1
        for _ in range(60):
            E -= (E - e[ell] * np.sin(E) - M) / (1 - e[ell] * np.cos(E))
        x[ell], y[ell] = a * (np.cos(E) - e[ell]), a * np.sqrt((1 - e[ell]) * (1 + e[ell])) * np.sin(E)
        op = ~ell
        qo, eo, to = q[op], e[op], dt[op]
        alpha = (1 - eo) / qo
        X = np.cbrt(6 * K * to)
        for _ in range(300):
            z = alpha * X * X
            sz = np.sqrt(np.abs(z))
            small = np.abs(z) < 1e-3
            with np.errstate(all='ignore'):
                C = np.where(small, 1 / 2 - z / 24 + z * z / 720,
                             np.where(z > 0, (1 - np.cos(sz)) / np.where(small, 1, z),
                                      (np.cosh(sz) - 1) / np.where(small, 1, -z)))
                S = np.where(small, 1 / 6 - z / 120 + z * z / 5040,
                             np.where(z > 0, (sz - np.sin(sz)) / np.where(small, 1, sz ** 3),
                                      (np.sinh(sz) - sz) / np.where(small, 1, sz ** 3)))
            F = (1 - alpha * qo) * X ** 3 * S + qo * X - K * to
            dF = (1 - alpha * qo) * X * X * C + qo * (1 - z * S)
            X = X - F / dF
        z = alpha * X * X
        C = np.where(np.abs(z) < 1e-3, 1 / 2 - z / 24, np.where(z > 0, (1 - np.cos(np.sqrt(np.abs(z)))) / np.where(z == 0, 1, z),
                     (np.cosh(np.sqrt(np.abs(z))) - 1) / np.where(z == 0, 1, -z)))
        S = np.where(np.abs(z) < 1e-3, 1 / 6 - z / 120,
                     np.where(z > 0, (np.sqrt(np.abs(z)) - np.sin(np.sqrt(np.abs(z)))) / np.where(z == 0, 1, np.abs(z) ** 1.5),
                              (np.sinh(np.sqrt(np.abs(z))) - np.sqrt(np.abs(z))) / np.where(z == 0, 1, np.abs(z) ** 1.5)))
        f = 1 - X * X / qo * C
        g = to - X ** 3 / K * S
        x[op], y[op] = f * qo, g * K * np.sqrt((1 + eo) / qo)
        return x, y

    t = np.full(len(q), jd_tt)
    for _ in range(3):
        x, y = perifocal(t - tp)
        v = (x[:, None] * P + y[:, None] * Q) @ turn.T - earth
        d = np.linalg.norm(v, axis=1)
        t = jd_tt - d * 499.004783836 / 86400
    return np.degrees(np.arctan2(v[:, 1], v[:, 0])) % 360, np.degrees(np.arcsin(v[:, 2] / d)), d


def listing(all_bodies, date, jd_tt):
    ra, dec, distance = referee(jd_tt)
    lines = []
    for k, (b, (kind, name)) in enumerate(zip(all_bodies, labels)):
        ref = f'\t{ra[k]!r}\t{dec[k]!r}\t{distance[k]!r}'
        try:
            b.compute(date, epoch='2000')
            lines.append(f'{kind}\t{name}\t{math.degrees(b.a_ra)!r}\t{math.degrees(b.a_dec)!r}'
                         f'\t{b.mag!r}\t{b.earth_distance!r}' + ref)
        except RuntimeError:
            lines.append(f'{kind}\t{name}\t\t\t\t' + ref)
    sys.stdout.write('\n'.join(lines) + '\n')


def main():
    all_bodies = bodies(sys.argv[1])
    if len(sys.argv) > 3 and sys.argv[3] == 'list':
        listing(all_bodies, ephem.Date(float(sys.argv[2]) - 2415020.0), float(sys.argv[4]))
        return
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
