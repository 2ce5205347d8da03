# Stacks columns of samples with numpy and astropy, as an independent check of the stack kernels.
# Arguments: n width height kappa. Standard input: n float32 weights, then n frames of
# width × height float32 samples (NaN for invalid ones).
# Standard output: two float64 planes (NaN where nothing is left): numpy's nanmedian over the
# frames, and astropy's sigma_clip (median centre, standard deviation, at most 5 rounds) followed by
# the weighted mean of what it keeps.
import sys
import warnings

import numpy as np
from astropy.stats import sigma_clip

n, w, h = (int(a) for a in sys.argv[1:4])
kappa = float(sys.argv[4])
raw = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32)
weights = raw[:n].astype(np.float64)
frames = raw[n:].astype(np.float64).reshape(n, h, w)

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    median = np.nanmedian(frames, axis=0)
    clipped = sigma_clip(frames, sigma=kappa, maxiters=5, cenfunc="median", stdfunc="std", axis=0, masked=True)
    keep = ~np.ma.getmaskarray(clipped)
    wsum = np.sum(np.where(keep, weights[:, None, None], 0.0), axis=0)
    total = np.sum(np.where(keep, weights[:, None, None] * np.nan_to_num(frames), 0.0), axis=0)
    mean = np.where(wsum != 0, total / np.where(wsum != 0, wsum, 1), np.nan)

sys.stdout.buffer.write(np.ascontiguousarray(median, dtype=np.float64).tobytes())
sys.stdout.buffer.write(np.ascontiguousarray(mean, dtype=np.float64).tobytes())
