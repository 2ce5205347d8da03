# The numpy side of the stacking benchmark: reads the 20 calibrated frames that bench_calibration
# wrote (nl_pp_light_NNNN.fits, 32-bit float) with astropy and takes numpy's median over them.
# Prints the seconds of reading, of the median and of both.
import sys
import time

import numpy as np
from astropy.io import fits

folder = sys.argv[1]
start = time.perf_counter()
frames = np.stack([fits.getdata(f"{folder}/nl_pp_light_{i:04d}.fits").astype(np.float32) for i in range(1, 21)])
read = time.perf_counter()
median = np.median(frames, axis=0)
end = time.perf_counter()
print(f"numpy read {read - start:.3f} s, median(axis=0) {end - read:.3f} s, total {end - start:.3f} s")
