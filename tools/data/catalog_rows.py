"""Shared pieces of the catalog generators: constellation codes of positions, designation codes,
ASCII names and the JSON lines that tools/kcat/kcat-write turns into catalog files.

Designation codes follow the program's catalog designation rules (src/catalogs/
CatalogObjectIdentifier): they are written here once more, for the forms that the data files use,
and the tests on the generated catalogs print every code and parse it back with the program's
rules.
"""

import json
import re
import sys
import unicodedata

import numpy as np

ABBREVIATIONS = (
    'And Ant Aps Aql Aqr Ara Ari Aur Boo Cae Cam Cap Car Cas Cen Cep Cet Cha Cir CMa CMi Cnc Col '
    'Com CrA CrB Crt Cru Crv CVn Cyg Del Dor Dra Equ Eri For Gem Gru Her Hor Hya Hyi Ind Lac Leo '
    'Lep Lib LMi Lup Lyn Lyr Men Mic Mon Mus Nor Oct Oph Ori Pav Peg Per Phe Pic PsA Psc Pup Pyx '
    'Ret Scl Sco Sct Ser Sex Sge Sgr Tau Tel TrA Tri Tuc UMa UMi Vel Vir Vol Vul').split()
CONSTELLATION_CODES = {a.lower(): i + 1 for i, a in enumerate(ABBREVIATIONS)}

GREEK = 'αβγδεζηθικλμνξοπρστυφχψω'
# Letter numbers of the Bayer rule: Greek 1-24, then single Latin letters 25-64.
BAYER_LATIN = 'A b c d e f g h i k l m n o p q r s t u w x y z a B C D E G H I j J K F L M O v'.split()
BAYER_LETTERS = {g: i + 1 for i, g in enumerate(GREEK)}
BAYER_LETTERS.update({c: i + 25 for i, c in enumerate(BAYER_LATIN)})
GREEK_ABBREVIATIONS = ('alf bet gam del eps zet eta tet iot kap lam mu nu ksi omi pi rho sig tau ups '
                       'phi chi psi ome').split()
BAYER_LETTERS.update({a: i + 1 for i, a in enumerate(GREEK_ABBREVIATIONS)})


def constellation_code(abbreviation):
    return CONSTELLATION_CODES.get(abbreviation.lower(), 0)


# ---- constellation of a position (equinox 2000.0) ----

_boundaries = None


def _boundary_table():
    global _boundaries
    if _boundaries is None:
        import os
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import constellation_boundaries as cb
        records = cb.read_records(cb.data_path())
        # The program keeps the table in single precision.
        _boundaries = [(float(np.float32(lo)), float(np.float32(hi)), float(np.float32(d)),
                        constellation_code(a)) for lo, hi, d, a in records]
    return _boundaries


def constellation_codes(ra, dec, equinox=2000.0):
    """Codes 1-88 of the constellations holding the positions (degrees), by the 1875.0 boundary
    table after precession with Herget's formulation."""
    ra = np.asarray(ra, dtype=np.float64)
    dec = np.asarray(dec, dtype=np.float64)
    a = ra / 15.0 * 0.2617993878
    d = dec * 0.01745329251994
    v = np.stack([np.cos(d) * np.cos(a), np.cos(d) * np.sin(a), np.sin(d)])
    t = (1875.0 - equinox) * 0.001
    s = (equinox - 1900.0) * 0.001
    arcsec = 4.848136811095278e-6
    A = t * (23042.53 + s * (139.75 + 0.06 * s) + t * (30.23 - 0.27 * s + 18.0 * t)) * arcsec
    B = t * t * (79.27 + 0.66 * s + 0.32 * t) * arcsec + A
    C = t * (20046.85 - s * (85.33 + 0.37 * s) + t * (-42.67 - 0.37 * s - 41.8 * t)) * arcsec
    ca, sa, cb, sb, cc, sc = np.cos(A), np.sin(A), np.cos(B), np.sin(B), np.cos(C), np.sin(C)
    R = np.array([[ca * cb * cc - sa * sb, -ca * sb - sa * cb * cc, -cb * sc],
                  [sa * cb + ca * sb * cc, ca * cb - sa * sb * cc, -sb * sc],
                  [ca * sc, -sa * sc, cc]])
    w = R @ v
    alpha = np.arctan2(w[1], w[0])
    alpha = np.where(alpha < 0, alpha + 6.28318530717948, alpha) / 0.2617993878
    delta = np.arcsin(np.clip(w[2], -1.0, 1.0)) / 0.01745329251994
    codes = np.zeros(ra.shape, dtype=np.int64)
    open_ = np.ones(ra.shape, dtype=bool)
    table = _boundary_table()
    for lo, hi, low_dec, code in table[:-1]:
        hit = open_ & (delta >= low_dec) & (alpha >= lo) & (alpha < hi)
        codes[hit] = code
        open_ &= ~hit
    codes[open_] = table[-1][3]
    return codes


# ---- designation codes ----

def bayer_code(letter, superscript, abbreviation):
    """Bayer code of a letter ('α', 'alf', 'b', ...), superscript number (0 when none) and
    constellation abbreviation; 0 when either is unknown."""
    number = BAYER_LETTERS.get(letter, 0)
    c = constellation_code(abbreviation)
    if not number or not c:
        return 0
    code = c + 89 * number + 89 * 65 * superscript
    return code if code < 65536 else 0


def flamsteed_code(number, abbreviation):
    c = constellation_code(abbreviation)
    code = c + 89 * number if c and number >= 1 else 0
    return code if code < 65536 else 0


def _argelander():
    names = [c for c in 'RSTUVWXYZ']
    names += [a + b for i, a in enumerate('RSTUVWXYZ') for b in 'RSTUVWXYZ'[i:]]
    latin = 'ABCDEFGHIKLMNOPQRSTUVWXYZ'
    names += [a + b for i, a in enumerate(latin[:16]) for b in latin[i:]]
    assert len(names) == 334
    return {n: i + 1 for i, n in enumerate(names)}


GCVS_LETTERS = _argelander()
GCVS_LETTERS.update({g: 9001 + i for i, g in enumerate(GREEK)})


def gcvs_code(name):
    """GCVS code of a designation as the variable-star lists write it: 'R And', 'V340 And',
    'V0335 Sgr', 'α CVn', 'α2 CVn'; 0 when the form is not one of these."""
    m = re.fullmatch(r'([A-Z]{1,2}|[' + GREEK + r'])(\d*) ([A-Za-z]{3})', name.strip())
    if not m:
        return 0
    letters, digits, abbreviation = m.groups()
    c = constellation_code(abbreviation)
    if not c:
        return 0
    if letters == 'V' and digits:
        star, extra = int(digits), 0
        if not 335 <= star <= 9999:
            return 0
    else:
        star = GCVS_LETTERS.get(letters, 0)
        extra = int(digits) if digits else 0
        if not star or extra > 15:
            return 0
    return c | star << 7 | extra << 21


def wds_code(designation):
    """WDS code of 'hhmmm+ddmm'; 0 when it is not of that form."""
    m = re.fullmatch(r'(\d{5})([-+]\d{4})', designation.strip())
    if not m:
        return 0
    return int(m.group(1)) << 16 | (int(m.group(2)) & 0xFFFF)


NGC_IC = re.compile(r'(NGC|IC) ?(\d+)([A-Z]?)')


def deep_sky_code(text):
    """(identifier type, code) of 'M 31', 'NGC 224', 'IC 186A', 'PGC 2557', 'UGC 454'; None for
    any other text (component suffixes such as 'NED01' included)."""
    text = text.strip()
    m = re.fullmatch(r'M (\d+)', text)
    if m:
        n = int(m.group(1))
        return (0, n) if 1 <= n <= 110 else None
    m = NGC_IC.fullmatch(text)
    if m:
        n = int(m.group(2))
        letter = ord(m.group(3)) - 64 if m.group(3) else 0
        if not 1 <= n <= 8191:
            return None
        code = n + 8192 * letter
        return (1, code) if m.group(1) == 'NGC' else (2, code | 1 << 31)
    m = re.fullmatch(r'PGC (\d+)', text)
    if m and int(m.group(1)) >= 1 and int(m.group(1)) < 1 << 32:
        return (3, int(m.group(1)))
    m = re.fullmatch(r'UGC (\d+)', text)
    if m and 1 <= int(m.group(1)) < 65536:
        return (17, int(m.group(1)))
    return None


def ascii_name(text):
    """The name in ASCII: accents dropped, other characters left out; at most 32 bytes."""
    text = unicodedata.normalize('NFKD', text)
    text = ''.join(c for c in text if ord(c) < 128 and (c.isprintable()))
    text = ' '.join(text.split())
    return text[:32].rstrip()


# ---- output ----

def write_catalog(out, spec, rows):
    """Writes a catalog line and its rows as JSON lines."""
    out.write(json.dumps({'catalog': spec}, separators=(',', ':')))
    out.write('\n')
    dumps = json.JSONEncoder(separators=(',', ':'), ensure_ascii=True).encode
    for row in rows:
        out.write(dumps(row))
        out.write('\n')


def optional(value, digits=None):
    """None for NaN or None, else the value (rounded when digits is given)."""
    if value is None:
        return None
    value = float(value)
    if value != value:
        return None
    return round(value, digits) if digits is not None else value


def clean(row):
    """Drops keys whose value is None and empty id or name maps."""
    out = {k: v for k, v in row.items() if v is not None}
    for key in ('ids', 'names'):
        if key in out:
            out[key] = {k: v for k, v in out[key].items() if v}
            if not out[key]:
                del out[key]
    return out
