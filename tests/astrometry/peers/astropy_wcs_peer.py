# Converts positions through astropy.wcs for the WCS tests. Reads one JSON object from standard
# input: {"jobs": [{"header": text, "pixels": [[x, y], ...], "world": [[ra, dec], ...]}, ...]}
# with 0-based pixel positions, and writes for each job the results of all_pix2world and
# all_world2pix with origin 0 (the positions as given) and with origin 1 (the positions plus 1,
# and the pixels returned minus 1 again). Failed points are null.
import json
import math
import sys
import warnings

import numpy as np
from astropy.io import fits
from astropy.wcs import WCS, FITSFixedWarning

warnings.simplefilter("ignore", FITSFixedWarning)


def listed(array):
    return [[None if not math.isfinite(v) else float(v) for v in row] for row in array.tolist()]


def main():
    request = json.load(sys.stdin)
    results = []
    for job in request["jobs"]:
        header = fits.Header.fromstring(job["header"])
        wcs = WCS(header, relax=True)
        pixels = np.array(job["pixels"], dtype=float).reshape(-1, 2)
        world = np.array(job["world"], dtype=float).reshape(-1, 2)
        with np.errstate(all="ignore"):
            p2w0 = wcs.all_pix2world(pixels, 0)
            p2w1 = wcs.all_pix2world(pixels + 1, 1)
            kwargs = dict(tolerance=1e-11, maxiter=100, quiet=True)
            w2p0 = wcs.all_world2pix(world, 0, **kwargs)
            w2p1 = wcs.all_world2pix(world, 1, **kwargs) - 1
        results.append({"p2w0": listed(p2w0), "p2w1": listed(p2w1), "w2p0": listed(w2p0), "w2p1": listed(w2p1)})
    json.dump({"results": results}, sys.stdout)


main()
