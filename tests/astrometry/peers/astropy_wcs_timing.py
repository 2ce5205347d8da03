# Times astropy.wcs on the points of the WCS benchmark. Arguments: a folder holding, for each
# solution name given after it, "<name>.hdr" (header text), and "pixels.f64" and
# "<name>.world.f64" (n × 2 float64 values, 0-based pixels and their sky positions). Writes
# {"<name>": {"p2w": seconds, "w2p": seconds}} with the best of three vectorised calls of
# all_pix2world and all_world2pix (origin 0, default tolerance); reading and setup not counted.
# The answers of the last calls go to "<name>.p2w.f64" and "<name>.w2p.f64" in the folder (n × 2
# float64 values), for the benchmark to compare with its own.
import json
import os
import sys
import time
import warnings

import numpy as np
from astropy.io import fits
from astropy.wcs import WCS, FITSFixedWarning

warnings.simplefilter("ignore", FITSFixedWarning)


def best(call, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    folder = sys.argv[1]
    pixels = np.fromfile(os.path.join(folder, "pixels.f64")).reshape(-1, 2)
    result = {}
    for name in sys.argv[2:]:
        with open(os.path.join(folder, name + ".hdr"), encoding="latin-1") as f:
            wcs = WCS(fits.Header.fromstring(f.read()), relax=True)
        world = np.fromfile(os.path.join(folder, name + ".world.f64")).reshape(-1, 2)
        with np.errstate(all="ignore"):
            result[name] = {
                "p2w": best(lambda: wcs.all_pix2world(pixels, 0)),
                "w2p": best(lambda: wcs.all_world2pix(world, 0, quiet=True)),
            }
            wcs.all_pix2world(pixels, 0).astype("<f8").tofile(os.path.join(folder, name + ".p2w.f64"))
            wcs.all_world2pix(world, 0, quiet=True).astype("<f8").tofile(
                os.path.join(folder, name + ".w2p.f64"))
    json.dump(result, sys.stdout)


main()
