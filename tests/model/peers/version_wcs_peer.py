# What a version stores of a plate solution, computed through astropy for the model's tests.
# Reads one JSON object from standard input: {"headers": [text, ...], "positions": [[ra, dec], ...]}
# and writes {"solutions": [...], "constellations": [...]}: for each header the reference sky
# position (CRVAL), the pixel scale (the angular length of one pixel step along x and along y at the
# reference pixel) and the position angle (the direction, from +y towards +x, of the pixel of the
# point one arc second south of the reference position, seen from the reference pixel; null when
# that point has no pixel), with 0-based pixels; for each position the abbreviation of its
# constellation.
import json
import math
import sys
import warnings

import numpy as np
from astropy import units as u
from astropy.coordinates import SkyCoord, get_constellation
from astropy.io import fits
from astropy.wcs import WCS, FITSFixedWarning

warnings.simplefilter("ignore", FITSFixedWarning)


def distance(a, b):
    # Great-circle distance in degrees (Vincenty's formula, stable at every separation).
    ra1, dec1, ra2, dec2 = (math.radians(v) for v in (a[0], a[1], b[0], b[1]))
    dra = ra2 - ra1
    num = math.hypot(math.cos(dec2) * math.sin(dra),
                     math.cos(dec1) * math.sin(dec2) - math.sin(dec1) * math.cos(dec2) * math.cos(dra))
    den = math.sin(dec1) * math.sin(dec2) + math.cos(dec1) * math.cos(dec2) * math.cos(dra)
    return math.degrees(math.atan2(num, den))


def solution(text):
    wcs = WCS(fits.Header.fromstring(text), relax=True)
    ra, dec = (float(v) for v in wcs.wcs.crval[:2])
    x0, y0 = (float(v) - 1 for v in wcs.wcs.crpix[:2])
    with np.errstate(all="ignore"):
        steps = wcs.all_pix2world(np.array([[x0 + 1, y0], [x0, y0 + 1]]), 0)
        south = wcs.all_world2pix(np.array([[ra, dec - 1 / 3600]]), 0, tolerance=1e-12, maxiter=100,
                                  quiet=True)[0]
    angle = None
    if all(math.isfinite(v) for v in south):
        angle = math.degrees(math.atan2(south[0] - x0, south[1] - y0))
    return {"ra": ra, "dec": dec,
            "scale": [distance((ra, dec), steps[0]), distance((ra, dec), steps[1])],
            "positionAngle": angle}


def main():
    request = json.load(sys.stdin)
    solutions = [solution(text) for text in request.get("headers", [])]
    constellations = []
    for ra, dec in request.get("positions", []):
        coord = SkyCoord(ra * u.deg, dec * u.deg, frame="icrs")
        constellations.append(str(get_constellation(coord, short_name=True)))
    json.dump({"solutions": solutions, "constellations": constellations}, sys.stdout)


main()
