"""Constellations of sky positions by independent programs, for the catalog tests and benchmarks.

    constellation_peers.py astropy|ephem POINTS
        POINTS holds little-endian float64 pairs (right ascension, declination) in degrees, mean
        equator and equinox J2000. Writes one constellation abbreviation per point, one per line.
    constellation_peers.py time-astropy POINTS
        Writes the best of three timed get_constellation calls over all points, in seconds
        (making the coordinate object is not timed).

astropy: get_constellation of coordinates in the precessed geocentric frame of equinox J2000
(pure precession to B1875, without the aberration a catalog frame would add). ephem: ephem.constellation
of (ra, dec) in radians with epoch J2000, its "Se1" and "Se2" written "Ser".
"""

import math
import sys
import time

import numpy as np


def read_points(path):
    return np.fromfile(path, dtype="<f8").reshape(-1, 2)


def astropy_coordinates(points):
    import astropy.units as u
    from astropy.coordinates import PrecessedGeocentric, SkyCoord

    frame = PrecessedGeocentric(equinox="J2000", obstime="J2000")
    return SkyCoord(points[:, 0] * u.deg, points[:, 1] * u.deg, frame=frame)


def main(argv):
    mode, path = argv[1], argv[2]
    points = read_points(path)
    if mode == "astropy":
        from astropy.coordinates import get_constellation

        names = get_constellation(astropy_coordinates(points), short_name=True)
    elif mode == "ephem":
        import ephem

        # ephem names the two parts of Serpens "Se1" (Caput) and "Se2" (Cauda); the table has "Ser".
        names = [ephem.constellation((math.radians(ra), math.radians(dec)), epoch=ephem.J2000)[0]
                 for ra, dec in points]
        names = ["Ser" if n in ("Se1", "Se2") else n for n in names]
    elif mode == "time-astropy":
        from astropy.coordinates import get_constellation

        coordinates = astropy_coordinates(points)
        get_constellation(coordinates[:10], short_name=True)  # reads and caches the tables
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            get_constellation(coordinates, short_name=True)
            best = min(best, time.perf_counter() - start)
        print(best)
        return
    else:
        raise SystemExit(__doc__)
    sys.stdout.write("\n".join(str(n) for n in names) + "\n")


if __name__ == "__main__":
    main(sys.argv)
