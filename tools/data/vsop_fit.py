#!/usr/bin/python3
"""Fits a planetary series file in the VSOP2013 binary layout (the fallback "VSOP2013-10").

The genuine VSOP2013 series are not available here, so this generator makes a format-valid
stand-in that reproduces other theories over 1900-2100:

- Mercury to Neptune from VSOP87B (Bretagnon & Francou 1988: heliocentric spherical variables
  referred to the dynamical ecliptic and equinox J2000), read from the series files of Debian's
  kstars-data ("<planet>.L0.vsop" ... "<planet>.R5.vsop": amplitude, phase, frequency per line;
  t in thousands of Julian years of TDB from J2000), velocities from the series' derivatives;
- the Earth-Moon barycentre (body 3) as the Earth of the same series plus the geocentric Moon of
  python3-erfa's moon98 divided by 1 + EMRAT (the Earth/Moon mass ratio, 81.30057): the planets
  seen from the Earth reach the accuracy of their series only with the observer taken from the
  same theory;
- Pluto from python3-ephem (heliocentric longitude, latitude and distance, referred to the mean
  ecliptic of date and rotated to J2000 with erfa's ecm06), its velocity from a Savitzky-Golay
  derivative of the sampled positions.

VSOP87's ecliptic frame is turned into equatorial coordinates with the rotation that comes with
VSOP87 (to FK5), then into the program's ecliptic frame with the transpose of its
ecliptic-to-equatorial matrix, so that the program's own rotation gives the equatorial place back.
Each state is turned into the theory's elliptic elements (a, lambda, k, h, q, p) with the
theory's GM = GM_sun + GM_body. Each element is fitted as a polynomial of powers 0-3 in t
(thousands of Julian years from J2000; terms whose multipliers are all 0) plus periodic terms
S sin(phi) + C cos(phi), phi an integer combination of the 17 arguments of the theory, picked by
matching pursuit (candidates scored all at once on the residual's zero-padded FFT, each pick
fitted by least squares and subtracted) down to about 0.001" of heliocentric direction, then
refitted in sweeps over all terms; Pluto's (a few slow terms over less than one of its periods)
greedily, refitting all its terms by linear least squares after each round, to about 0.05". The report gives the heliocentric direction error against the
sources between the samples.

    vsop_fit.py OUTPUT --vsop87 DIR [--report REPORT] [--step DAYS]
    vsop_fit.py OUTPUT --fixture SERIES

--fixture writes a small file from hand-written series instead (for tests): SERIES is a JSON list of
series {"body", "variable", "power", "terms": [[m1..m17, S, C], ...]}.
"""

import argparse
import io
import json
import math
import multiprocessing
import os
import struct
import sys

import numpy as np

# The 17 arguments of the theory: lambda_0 (rad) and frequency (rad per thousand Julian years).
LAMBDA0 = [4.402608631669, 3.176134461576, 1.753470369433, 6.203500014141, 4.091360003050,
           1.713740719173, 5.598641292287, 2.805136360408, 2.326989734620, 0.599546107035,
           0.874018510107, 5.481225395663, 5.311897933164, 0.0, 5.19846640063, 1.62790513602,
           2.35555563875]
FREQ = [0.2608790314068555e5, 0.1021328554743445e5, 0.6283075850353215e4, 0.3340612434145457e4,
        0.1731170452721855e4, 0.1704450855027201e4, 0.1428948917844273e4, 0.1364756513629990e4,
        0.1361923207632842e4, 0.5296909615623250e3, 0.2132990861084880e3, 0.7478165903077800e2,
        0.3813297222612500e2, 0.3595362285049309e0, 77713.7714481804, 84334.6615717837,
        83286.9142477147]

GM_SUN = 2.959122083684144e-4
GM_BODY = [4.912547451450812e-11, 7.243452486162703e-10, 8.997011603631609e-10,
           9.549535105779258e-11, 2.825345842083778e-07, 8.459715185680659e-08,
           1.2920249167819694e-08, 1.5243589007842763e-08, 2.1886997654259697e-12]

# Ecliptic J2000 -> equatorial, row by row; its transpose goes the other way.
ECL_TO_EQ = np.array([[0.9999999999999684, 2.3076633339445195e-7, -1.0004940139786859e-7],
                      [-2.5152133775962465e-7, 0.9174821327285749, -0.3977769929542964],
                      [0, 0.397776992954309, 0.9174821327286039]])

J2000 = 2451545.0
START, END = 2415020.5, 2488070.5  # 1900-01-01 .. 2100-01-01
MARGIN = 400.0  # days

# Argument indices (0-based) of the bodies in the argument list, and the planets that perturb.
OWN_ARG = {1: 0, 2: 1, 3: 2, 4: 3, 5: 9, 6: 10, 7: 11, 8: 12, 9: 13}
PLANET_ARGS = [0, 1, 2, 3, 9, 10, 11, 12]


def write_series(out, body, variable, power, terms):
    out.write(struct.pack('<BBBBH', body, variable, power, 0, len(terms)))
    for number, (mult, s, c) in enumerate(terms, 1):
        m = [int(v) for v in mult]
        out.write(struct.pack('<H9b4hi3bdd', number & 0xFFFF, *m[0:9], *m[9:13], m[13], *m[14:17],
                              float(s), float(c)))


def elements_from_state(pos, vel, gm):
    """(a, lambda, k, h, q, p) of heliocentric ecliptic states, arrays of shape (N, 3)."""
    r = np.linalg.norm(pos, axis=1)
    v2 = np.sum(vel * vel, axis=1)
    a = 1.0 / (2.0 / r - v2 / gm)
    hv = np.cross(pos, vel)
    hn = np.linalg.norm(hv, axis=1)
    cos_i = hv[:, 2] / hn
    half = np.sqrt(np.clip((1 - cos_i) / 2, 0, 1))  # sin(i/2)
    node = np.arctan2(hv[:, 0], -hv[:, 1])
    q = half * np.cos(node)
    p = half * np.sin(node)
    ev = np.cross(vel, hv) / gm - pos / r[:, None]
    e = np.linalg.norm(ev, axis=1)
    nvec = np.stack([np.cos(node), np.sin(node), np.zeros_like(node)], axis=1)
    hu = hv / hn[:, None]
    omega = np.arctan2(np.sum(np.cross(nvec, ev) * hu, axis=1), np.sum(nvec * ev, axis=1))
    varpi = node + omega
    esinE = np.sum(pos * vel, axis=1) / np.sqrt(gm * a)
    ecosE = 1 - r / a
    ecc_anomaly = np.arctan2(esinE, ecosE)
    mean_anomaly = ecc_anomaly - esinE
    lam = mean_anomaly + varpi
    return np.stack([a, lam, e * np.cos(varpi), e * np.sin(varpi), q, p])


def state_from_elements(el, gm):
    """Heliocentric positions from (a, lambda, k, h, q, p), the way the program does it."""
    a, lam, k, h, q, p = el
    e = np.hypot(k, h)
    varpi = np.arctan2(h, k)
    node = np.arctan2(p, q)
    inc = 2 * np.arcsin(np.minimum(np.hypot(q, p), 1))
    M = np.mod(lam - varpi, 2 * np.pi)
    E = M.copy()
    for _ in range(60):
        E = E - (E - e * np.sin(E) - M) / (1 - e * np.cos(E))
    nu = 2 * np.arctan(np.tan(E / 2) * np.sqrt((1 + e) / (1 - e)))
    r = a * (1 - e * np.cos(E))
    u = varpi - node + nu
    x = r * (np.cos(node) * np.cos(u) - np.sin(node) * np.sin(u) * np.cos(inc))
    y = r * (np.sin(node) * np.cos(u) + np.cos(node) * np.sin(u) * np.cos(inc))
    z = r * np.sin(u) * np.sin(inc)
    return np.stack([x, y, z], axis=1)


# VSOP87's ecliptic J2000 -> equatorial (FK5), row by row, as published with the theory.
VSOP87_TO_EQ = np.array([[1.0, 0.000000440360, -0.000000190919],
                         [-0.000000479966, 0.917482137087, -0.397776982902],
                         [0.0, 0.397776982902, 0.917482137087]])
VSOP87_NAMES = {1: 'mercury', 2: 'venus', 3: 'earth', 4: 'mars', 5: 'jupiter', 6: 'saturn',
                7: 'uranus', 8: 'neptune'}
EMRAT = 81.30057
# Samples per block of the series evaluation (bounds the terms x samples work arrays).
BLOCK = 2048


def read_vsop87(folder, name):
    """{variable: [array (N, 3) of amplitude, phase, frequency per power of t]} of one planet."""
    import os
    series = {}
    for variable in 'LBR':
        powers = []
        for power in range(6):
            path = os.path.join(folder, f'{name}.{variable}{power}.vsop')
            rows = []
            if os.path.exists(path):
                with open(path) as f:
                    for line in f:
                        fields = line.split()
                        if len(fields) == 3:
                            rows.append([float(v) for v in fields])
                        elif fields:
                            raise ValueError(f'{path}: not a series line: {line!r}')
            powers.append(np.array(rows, dtype=np.float64).reshape(-1, 3))
        if not len(powers[0]):
            raise ValueError(f'{folder}: no {name}.{variable}0.vsop')
        series[variable] = powers
    return series


def vsop87_state(series, jd):
    """Heliocentric position (au) and velocity (au/day) in VSOP87's ecliptic J2000 frame."""
    t = (jd - J2000) / 365250.0
    values = {}
    rates = {}
    for variable, powers in series.items():
        value = np.zeros_like(t)
        rate = np.zeros_like(t)
        for start in range(0, len(t), BLOCK):
            tb = t[start:start + BLOCK]
            for power, rows in enumerate(powers):
                if not len(rows):
                    continue
                phase = rows[:, 1:2] + rows[:, 2:3] * tb[None, :]
                s = rows[:, 0] @ np.cos(phase)
                ds = -(rows[:, 0] * rows[:, 2]) @ np.sin(phase)
                value[start:start + BLOCK] += tb ** power * s
                rate[start:start + BLOCK] += tb ** power * ds
                if power:
                    rate[start:start + BLOCK] += power * tb ** (power - 1) * s
        values[variable] = value
        rates[variable] = rate / 365250.0
    lon, lat, r = values['L'], values['B'], values['R']
    dlon, dlat, dr = rates['L'], rates['B'], rates['R']
    cl, sl, cb, sb = np.cos(lon), np.sin(lon), np.cos(lat), np.sin(lat)
    pos = np.stack([r * cb * cl, r * cb * sl, r * sb], axis=1)
    vel = np.stack([dr * cb * cl - r * sb * dlat * cl - r * cb * sl * dlon,
                    dr * cb * sl - r * sb * dlat * sl + r * cb * cl * dlon,
                    dr * sb + r * cb * dlat], axis=1)
    return pos, vel


def sample_planet(body, jd, vsop87):
    """Heliocentric states of Mercury to Neptune (body 3: the Earth-Moon barycentre) in the
    program's ecliptic frame."""
    series = read_vsop87(vsop87, VSOP87_NAMES[body])
    pos, vel = vsop87_state(series, jd)
    # VSOP87 ecliptic -> equatorial -> the program's ecliptic.
    turn = ECL_TO_EQ.T @ VSOP87_TO_EQ
    pos, vel = pos @ turn.T, vel @ turn.T
    if body == 3:
        import erfa
        moon = erfa.moon98(J2000, jd - J2000)
        pos = pos + (moon['p'] @ ECL_TO_EQ) / (1 + EMRAT)
        vel = vel + (moon['v'] @ ECL_TO_EQ) / (1 + EMRAT)
    return pos, vel


def sample_pluto(jd):
    import ephem
    from scipy.signal import savgol_filter
    step = jd[1] - jd[0]
    pad = 40
    dense = np.concatenate([jd[0] - step * np.arange(pad, 0, -1), jd, jd[-1] + step * np.arange(1, pad + 1)])
    body = ephem.Pluto()
    pos = np.empty((len(dense), 3))
    for n, d in enumerate(dense):
        body.compute(ephem.Date(d - 2415020.0), epoch='2000')
        lon, lat, r = float(body.hlon), float(body.hlat), float(body.sun_distance)
        pos[n] = (r * math.cos(lat) * math.cos(lon), r * math.cos(lat) * math.sin(lon), r * math.sin(lat))
    # ephem's heliocentric longitude and latitude are referred to the mean ecliptic and equinox
    # of the date, whatever the epoch asked for: rotate to equatorial J2000, then to the theory's
    # ecliptic J2000.
    import erfa
    to_date = erfa.ecm06(J2000, dense - J2000)  # equatorial J2000 -> ecliptic of date
    pos = np.einsum('nji,nj->ni', to_date, pos) @ ECL_TO_EQ
    vel = savgol_filter(pos, window_length=2 * pad + 1, polyorder=4, deriv=1, delta=step, axis=0)
    return pos[pad:-pad], vel[pad:-pad]


def candidate_multipliers(body):
    """Integer combinations of the planetary arguments worth trying for a body."""
    own = OWN_ARG[body]
    others = [j for j in PLANET_ARGS if j != own]
    if body == 9:
        others = [9, 10, 11, 12]
    cands = set()

    def add(m):
        m = tuple(m)
        nz = next((x for x in m if x != 0), 0)
        if nz < 0:
            m = tuple(-x for x in m)
        if any(m):
            cands.add(m)

    for k in range(1, 16):
        m = [0] * 17
        m[own] = k
        add(m)
    for j in others:
        for k1 in range(-10, 11):
            for k2 in range(1, 11):
                m = [0] * 17
                m[own] = k1
                m[j] += k2
                add(m)
    # Pairs of perturbers (the Jupiter-Saturn pair also with the body's own argument).
    for a_ in range(len(others)):
        for b_ in range(a_ + 1, len(others)):
            joint = {others[a_], others[b_]} == {9, 10}
            for k1 in range(1, 9):
                for k2 in range(-8, 9):
                    if k2 == 0:
                        continue
                    m = [0] * 17
                    m[others[a_]] = k1
                    m[others[b_]] = k2
                    add(m)
                    if joint and body != 9:
                        for k0 in (-2, -1, 1, 2):
                            m2 = list(m)
                            m2[own] = k0
                            add(m2)
    # Triples: the body's own argument with two perturbers.
    if body != 9:
        for a_ in range(len(others)):
            for b_ in range(a_ + 1, len(others)):
                for k0 in range(-4, 5):
                    for k1 in range(1, 6):
                        for k2 in range(-5, 6):
                            if k0 == 0 or k2 == 0:
                                continue
                            m = [0] * 17
                            m[own] = k0
                            m[others[a_]] = k1
                            m[others[b_]] = k2
                            add(m)
    # The Earth-Moon barycentre keeps what the Moon's theory and the Earth's series leave of the
    # lunar terms: multiples of D (15) with l (17), F (16) and the Earth's own argument.
    if body == 3:
        for kd in range(0, 5):
            for kl in range(-2, 3):
                for kf in (-2, 0, 2):
                    for k0 in range(-2, 3):
                        if kd == 0 and kl == 0 and kf == 0:
                            continue
                        m = [0] * 17
                        m[14], m[16], m[15], m[own] = kd, kl, kf, k0
                        add(m)
    return np.array(sorted(cands), dtype=np.int64)


def fit_element(y, t, args, cands, tol, max_terms, powers=4):
    """Fit of y(t), sampled at equal steps of t: powers of t plus periodic terms chosen from the
    candidates by matching pursuit. Each round scores every candidate at once by the size of the
    residual's discrete Fourier transform at its frequency (one zero-padded FFT), takes the
    largest few whose frequencies lie apart, fits each by least squares on its own and subtracts
    it; the polynomial is refitted as it goes. Sweeps at the end refit every term against what
    the others leave (the terms are nearly orthogonal over the span)."""
    n = len(t)
    dt = t[1] - t[0]
    poly = np.stack([t ** k for k in range(powers)], axis=1)
    mult = cands.astype(np.float64)
    freq = mult @ np.array(FREQ)
    phase0 = mult @ np.array(LAMBDA0)
    size = 1 << int(np.ceil(np.log2(8 * n)))
    # Candidates above 0.9 of the sampling's Nyquist frequency cannot be told from their aliases.
    usable = np.abs(freq) * dt < 0.9 * np.pi
    bins = np.rint(np.mod(freq * dt / (2 * np.pi), 1.0) * size).astype(np.int64) % size
    resolution = 2 * np.pi / (t[-1] - t[0])  # frequencies closer than this are one peak

    def lstsq(cols, target):
        scale = np.linalg.norm(cols, axis=0)
        coef, *_ = np.linalg.lstsq(cols / scale, target, rcond=None)
        return coef / scale

    poly_coef = lstsq(poly, y)
    resid = y - poly @ poly_coef
    terms = {}  # candidate index -> [S, C]

    def basis(i):
        ph = phase0[i] + freq[i] * t
        return np.sin(ph), np.cos(ph)

    def fit_one(i, target):
        sn, cs = basis(i)
        g = np.array([[sn @ sn, sn @ cs], [sn @ cs, cs @ cs]])
        sc = np.linalg.solve(g, np.array([sn @ target, cs @ target]))
        return sc, sn, cs

    while len(terms) < max_terms:
        spectrum = np.abs(np.fft.fft(resid, size)) * (2.0 / n)
        amps = np.where(usable, spectrum[bins], 0.0)
        order = np.argsort(-amps)
        picks = []
        for i in order[:400]:
            if amps[i] <= tol or len(picks) >= 12:
                break
            if all(abs(freq[i] - freq[j]) > 2 * resolution for j in picks):
                picks.append(int(i))
        if not picks:
            break
        for i in picks:
            sc, sn, cs = fit_one(i, resid)
            resid -= sc[0] * sn + sc[1] * cs
            if i in terms:
                terms[i] += sc
            else:
                terms[i] = sc
        correction = lstsq(poly, resid)
        poly_coef += correction
        resid -= poly @ correction
    # Terms slower than about one cycle over the span are far from orthogonal to the polynomial
    # (and to each other): they are refitted together with it by least squares.
    slow = [i for i in terms if abs(freq[i]) < 2 * resolution]
    slow_cols = np.concatenate([poly] + [np.stack(basis(i), axis=1) for i in slow], axis=1)

    def refit_slow():
        nonlocal poly_coef, resid
        coef = np.concatenate([poly_coef] + [terms[i] for i in slow])
        target = resid + slow_cols @ coef
        coef = lstsq(slow_cols, target)
        poly_coef = coef[:powers]
        for k, i in enumerate(slow):
            terms[i] = coef[powers + 2 * k:powers + 2 * k + 2]
        resid = target - slow_cols @ coef

    for _ in range(3):
        for i in list(terms):
            if i in slow:
                continue
            sn, cs = basis(i)
            resid += terms[i][0] * sn + terms[i][1] * cs
            sc, _, _ = fit_one(i, resid)
            terms[i] = sc
            resid -= sc[0] * sn + sc[1] * cs
        refit_slow()
    fitted = [(cands[i], sc[0], sc[1]) for i, sc in terms.items() if np.hypot(*sc) > tol / 4]
    return poly_coef, fitted, resid


def fit_element_greedy(y, t, args, cands, tol, max_terms, powers=4):
    """Greedy fit of y(t): powers of t plus periodic terms chosen from the candidates, refitted
    by linear least squares after each round (Pluto: a source of few, slow terms over less than
    one of its periods, where the terms and the polynomial are far from orthogonal)."""
    poly = np.stack([t ** k for k in range(powers)], axis=1)
    chosen = []
    cols = poly

    def solve(cols):
        scale = np.linalg.norm(cols, axis=0)
        coef, *_ = np.linalg.lstsq(cols / scale, y, rcond=None)
        return coef / scale

    coef = solve(cols)
    resid = y - cols @ coef
    # Candidates are scored on every second sample; the least squares use them all.
    sub = slice(0, None, 2)
    args_sub = args[:, sub]
    n_sub = args_sub.shape[1]
    mult = cands.astype(np.float64)
    taken = set()
    while len(chosen) < max_terms:
        r_sub = resid[sub]
        amps = np.empty(len(cands))
        for start in range(0, len(cands), 1000):
            ph = mult[start:start + 1000] @ args_sub
            s = np.sin(ph) @ r_sub
            c = np.cos(ph) @ r_sub
            amps[start:start + 1000] = np.hypot(s, c) * (2.0 / n_sub)
        order = np.argsort(-amps)
        picks = [int(i) for i in order[:60] if amps[i] > tol and int(i) not in taken][:20]
        if not picks:
            break
        for i in picks:
            taken.add(i)
            chosen.append(i)
        phase = lambda i: mult[i] @ args
        cols = np.concatenate([poly] + [np.stack([np.sin(phase(i)), np.cos(phase(i))], axis=1) for i in chosen], axis=1)
        coef = solve(cols)
        new_resid = y - cols @ coef
        stalled = np.std(new_resid) > 0.98 * np.std(resid)
        resid = new_resid
        if stalled:
            break
    terms = [(cands[i], coef[powers + 2 * n], coef[powers + 1 + 2 * n]) for n, i in enumerate(chosen)]
    return coef[:powers], terms, resid


def arguments(t):
    return np.array(LAMBDA0)[:, None] + np.array(FREQ)[:, None] * t[None, :]


def evaluate(poly, terms, t, args):
    y = sum(poly[k] * t ** k for k in range(len(poly)))
    for m, s, c in terms:
        ph = np.asarray(m, dtype=np.float64) @ args
        y = y + s * np.sin(ph) + c * np.cos(ph)
    return y


def fit_body(body, step, vsop87):
    """Fits one body; returns its series in the file's layout and its report line."""
    # Sampled a year beyond both ends: a fit strays most at the ends of what it saw.
    jd = np.arange(START - MARGIN, END + MARGIN + step / 2, step)
    t = (jd - J2000) / 365250.0
    args = arguments(t)
    # Checked between the fitting samples.
    jd_check = np.arange(START + step / 2 + 0.37, END, step * 1.7)
    t_check = (jd_check - J2000) / 365250.0
    args_check = arguments(t_check)
    out = io.BytesIO()
    gm = GM_SUN + GM_BODY[body - 1]
    if body == 9:
        pos, vel = sample_pluto(jd)
        pos_c, _ = sample_pluto(jd_check)
    else:
        pos, vel = sample_planet(body, jd, vsop87)
        pos_c, _ = sample_planet(body, jd_check, vsop87)
    el = elements_from_state(pos, vel, gm)
    el[1] = np.unwrap(el[1])
    cands = candidate_multipliers(body)
    a_mean = float(np.mean(el[0]))
    fitted = []
    if body == 9:
        # Pluto's source is good to about 1" only: each element to about 0.05".
        tol = [2e-7 * a_mean, 2e-7, 2e-7, 2e-7, 1e-7, 1e-7]
        for var in range(6):
            poly, terms, resid = fit_element_greedy(el[var], t, args, cands, tol[var], 240)
            fitted.append((poly, terms))
    # The planets: each element to about 0.001" of heliocentric direction.
    tol = [5e-9 * a_mean, 5e-9, 5e-9, 5e-9, 2.5e-9, 2.5e-9]
    for var in range(6 if body != 9 else 0):
        poly, terms, resid = fit_element(el[var], t, args, cands, tol[var], 3000)
        fitted.append((poly, terms))
    for var, (poly, terms) in enumerate(fitted, 1):
        lam_poly = list(poly)
        for power in range(len(lam_poly)):
            series = [(np.zeros(17, dtype=np.int64), 0.0, lam_poly[power])]
            if power == 0:
                series += [(m, s, c) for m, s, c in terms]
            write_series(out, body, var, power, series)
    el_check = np.stack([evaluate(p, tm, t_check, args_check) for p, tm in fitted])
    model = state_from_elements(el_check, gm)
    diff = np.linalg.norm(model - pos_c, axis=1) / np.linalg.norm(pos_c, axis=1)
    arcsec = diff * 180 / math.pi * 3600
    n_terms = sum(len(tm) for _, tm in fitted)
    line = (f'body {body}: {n_terms} periodic terms, heliocentric error max {arcsec.max():.2f}" '
            f'rms {math.sqrt(np.mean(arcsec ** 2)):.2f}"')
    return out.getvalue(), line


def _fit_body_job(job):
    return fit_body(*job)


def fit(output, report, step, vsop87, bodies=range(1, 10)):
    # The bodies are fitted independently, one process per core given to this one (largest fits
    # first, so that no core waits for the last big one alone); the file keeps the bodies' order.
    bodies = list(bodies)
    workers = min(len(bodies), len(os.sched_getaffinity(0)))
    jobs = [(body, step, vsop87) for body in sorted(bodies, key=lambda b: -FIT_COST.get(b, 0))]
    if workers > 1:
        with multiprocessing.get_context('fork').Pool(workers) as pool:
            results = dict(zip((job[0] for job in jobs), pool.imap(_fit_body_job, jobs)))
    else:
        results = {job[0]: fit_body(*job) for job in jobs}
    lines = []
    with open(output, 'wb') as out:
        for body in bodies:
            data, line = results[body]
            out.write(data)
            print(line, flush=True)
            lines.append(line)
    if report:
        with open(report, 'w') as f:
            f.write('\n'.join(lines) + '\n')


# Seconds each body took to fit on one core (Pluto's slow terms are fitted greedily, the longest).
FIT_COST = {1: 4, 2: 5, 3: 5, 4: 6, 5: 7, 6: 15, 7: 13, 8: 16, 9: 49}


def fixture(output, spec):
    with open(output, 'wb') as out:
        for series in json.loads(spec):
            terms = [(row[:17], row[17], row[18]) for row in series['terms']]
            write_series(out, series['body'], series['variable'], series['power'], terms)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('output')
    parser.add_argument('--report')
    parser.add_argument('--step', type=float, default=4.0)
    parser.add_argument('--fixture')
    parser.add_argument('--vsop87', help="folder of VSOP87B's <planet>.{L,B,R}{0-5}.vsop files")
    parser.add_argument('--bodies', default='1,2,3,4,5,6,7,8,9', help='bodies to fit (for trials)')
    ns = parser.parse_args()
    if ns.fixture is not None:
        fixture(ns.output, ns.fixture)
    elif ns.vsop87 is None:
        parser.error('--vsop87 is needed to fit the series')
    else:
        fit(ns.output, ns.report, ns.step, ns.vsop87, [int(b) for b in ns.bodies.split(',')])


if __name__ == '__main__':
    sys.exit(main())
