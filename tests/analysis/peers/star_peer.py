"""Independent star detection and labelling for the star-measurement tests.

  label NX NY            stdin: NX*NY mask bytes; stdout: scipy.ndimage.label (3 x 3 structure)
                         as little-endian int32, -1 where the mask is not set
  sep PATH W H           float32 plane; stdout: JSON {"x": [...], "y": [...]} of sep.extract
                         after sep's own background, threshold 5 x its global RMS
  dao PATH W H FWHM      float32 plane; stdout: JSON of photutils DAOStarFinder centroids at
                         5 x the sigma-clipped standard deviation above the clipped median
  radius PATH W H        float32 plane; stdin: JSON {"x": [...], "y": [...]}; stdout: JSON
                         {"r": [...]} of sep.flux_radius(0.5) after sep's background
"""
import json
import sys

import numpy as np


def plane(path, w, h):
    return np.fromfile(path, dtype=np.float32).reshape(int(h), int(w)).astype(np.float64)


def main():
    mode = sys.argv[1]
    if mode == "label":
        from scipy import ndimage
        nx, ny = int(sys.argv[2]), int(sys.argv[3])
        mask = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(ny, nx)
        labels, _ = ndimage.label(mask != 0, structure=np.ones((3, 3), dtype=int))
        sys.stdout.buffer.write((labels.astype(np.int64) - 1).astype("<i4").tobytes())
    elif mode == "sep":
        import sep
        data = plane(*sys.argv[2:5])
        bkg = sep.Background(data)
        sep.set_extract_pixstack(10 ** 7)  # a nebula's residue may hold many pixels
        objects = sep.extract(data - bkg, 5.0, err=bkg.globalrms)
        json.dump({"x": objects["x"].tolist(), "y": objects["y"].tolist()}, sys.stdout)
    elif mode == "dao":
        from astropy.stats import sigma_clipped_stats
        from photutils.detection import DAOStarFinder
        data = plane(*sys.argv[2:5])
        _, median, std = sigma_clipped_stats(data, sigma=3.0)
        found = DAOStarFinder(fwhm=float(sys.argv[5]), threshold=5.0 * std)(data - median)
        xs = [] if found is None else list(map(float, found["xcentroid"]))
        ys = [] if found is None else list(map(float, found["ycentroid"]))
        json.dump({"x": xs, "y": ys}, sys.stdout)
    elif mode == "radius":
        import sep
        data = plane(*sys.argv[2:5])
        bkg = sep.Background(data)
        points = json.load(sys.stdin)
        r, flags = sep.flux_radius(data - bkg, np.array(points["x"]), np.array(points["y"]),
                                   np.full(len(points["x"]), 20.0), 0.5, subpix=5)
        json.dump({"r": r.tolist()}, sys.stdout)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
