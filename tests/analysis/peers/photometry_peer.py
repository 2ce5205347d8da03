"""Aperture photometry and Gaussian star fits of photutils and astropy, for comparison.

Usage: photometry_peer.py MODE WIDTH HEIGHT R1 R2 R3 GAIN < plane
The plane is WIDTH x HEIGHT little-endian float32 samples, row 0 first, followed by the star
positions as float64 triples (x, y; pixel centres on integers; the background error to use, or
0 for the annulus' own rms about its median). Writes one JSON list to stdout.

MODE "aperture": per star the exact aperture sum, the median and rms about the median of the
annulus (pixels whose centre lies inside it), the flux (sum - median * area) and photutils'
aperture_sum_err from calc_total_error with that rms as background error.
MODE "gauss": per star an astropy Gaussian2D fitted with LevMarLSQFitter to the aperture's
samples less the annulus median, weighted by the exact aperture weights.
MODE "time": the aperture photometry of every star at once; prints the seconds it took.
"""

import json
import sys
import time
import warnings

import numpy as np
from astropy.modeling import fitting, models
from photutils.aperture import CircularAnnulus, CircularAperture, aperture_photometry
from photutils.utils import calc_total_error


def main():
    mode = sys.argv[1]
    width, height = int(sys.argv[2]), int(sys.argv[3])
    r1, r2, r3, gain = (float(v) for v in sys.argv[4:8])
    raw = sys.stdin.buffer.read()
    n = width * height * 4
    data = np.frombuffer(raw[:n], dtype="<f4").reshape(height, width).astype(np.float64)
    stars = np.frombuffer(raw[n:], dtype="<f8").reshape(-1, 3)
    positions = stars[:, :2]

    if mode == "time":
        start = time.perf_counter()
        apertures = CircularAperture(positions, r=r1)
        annuli = CircularAnnulus(positions, r_in=r2, r_out=r3)
        medians = np.array([np.median(m.get_values(data)) for m in annuli.to_mask(method="center")])
        table = aperture_photometry(data, apertures, method="exact")
        flux = np.asarray(table["aperture_sum"]) - medians * apertures.area
        print(json.dumps({"seconds": time.perf_counter() - start, "count": int(len(flux))}))
        return

    out = []
    for x, y, given in stars:
        aperture = CircularAperture((x, y), r=r1)
        annulus = CircularAnnulus((x, y), r_in=r2, r_out=r3)
        values = annulus.to_mask(method="center").get_values(data)
        median = float(np.median(values))
        rms = float(np.sqrt(np.mean((values - median) ** 2)))
        if mode == "aperture":
            source = data - median
            error = calc_total_error(source, np.full_like(source, given if given > 0 else rms), gain)
            table = aperture_photometry(source, aperture, error=error, method="exact")
            out.append({
                "sum": float(aperture_photometry(data, aperture, method="exact")["aperture_sum"][0]),
                "median": median,
                "rms": rms,
                "flux": float(table["aperture_sum"][0]),
                "area": float(aperture.area),
                "sum_err": float(table["aperture_sum_err"][0]),
            })
        elif mode == "gauss":
            mask = aperture.to_mask(method="exact")
            weights = mask.to_image(data.shape)
            yy, xx = np.nonzero(weights > 0)
            v = data[yy, xx] - median
            w = weights[yy, xx]
            start = models.Gaussian2D(amplitude=data[int(np.floor(y)), int(np.floor(x))] - median,
                                      x_mean=x, y_mean=y, x_stddev=np.sqrt(2), y_stddev=np.sqrt(2), theta=0)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                fit = fitting.LevMarLSQFitter()(start, xx, yy, v, weights=w, maxiter=1000)
            k = 2 * np.sqrt(2 * np.log(2))
            out.append({
                "x": float(fit.x_mean.value),
                "y": float(fit.y_mean.value),
                "fwhm": sorted([float(k * abs(fit.x_stddev.value)), float(k * abs(fit.y_stddev.value))]),
            })
    print(json.dumps(out))


if __name__ == "__main__":
    main()
