# Resamples a float32 plane with scipy.ndimage.affine_transform for the transformation tests.
# Arguments: width height output_width output_height order m00 m01 m10 m11 offset0 offset1, where
# the matrix and offset map (row, column) of an output sample centre to (row, column) of the
# input position, sample centres on integers. Standard input: the plane's samples (float32, rows
# in order); standard output: the output plane (float32). Edges repeat the border samples.
import sys

import numpy as np
from scipy import ndimage

w, h, ow, oh, order = (int(v) for v in sys.argv[1:6])
m00, m01, m10, m11, o0, o1 = (float(v) for v in sys.argv[6:12])
plane = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32).reshape(h, w).astype(np.float64)
out = ndimage.affine_transform(plane, np.array([[m00, m01], [m10, m11]]), offset=(o0, o1),
                               output_shape=(oh, ow), order=order, mode="nearest", prefilter=False)
sys.stdout.buffer.write(out.astype(np.float32).tobytes())
