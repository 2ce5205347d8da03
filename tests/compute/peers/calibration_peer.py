# Calibrates a light frame with ccdproc, as an independent check of the calibration kernels.
# Arguments: width height t_light t_dark t_flat t_darkflat m_biasflat m_biasflat_darkflat
# Standard input: light, bias, dark, flat, dark flat as float32 planes, rows packed.
# Standard output: four float64 planes: bias subtracted; bias and scaled dark subtracted; that
# divided by the bias-subtracted flat over m_biasflat; that divided instead by the flat corrected
# with the bias and the scaled, bias-subtracted dark flat over m_biasflat_darkflat.
import sys

import astropy.units as u
import numpy as np
from astropy.nddata import CCDData
from ccdproc import flat_correct, subtract_bias, subtract_dark

w, h = int(sys.argv[1]), int(sys.argv[2])
t, td, tf, tdf, m_bf, m_bfdf = (float(a) for a in sys.argv[3:9])
planes = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32).astype(np.float64).reshape(5, h, w)
light, bias, dark, flat, darkflat = (CCDData(p, unit="adu") for p in planes)

light_b = subtract_bias(light, bias)
dark_b = subtract_bias(dark, bias)
light_bd = subtract_dark(light_b, dark_b, data_exposure=t * u.s, dark_exposure=td * u.s, scale=True)
flat_b = subtract_bias(flat, bias)
out_bdf = flat_correct(light_bd, flat_b, norm_value=m_bf)
darkflat_b = subtract_bias(darkflat, bias)
flat_bdf = subtract_dark(flat_b, darkflat_b, data_exposure=tf * u.s, dark_exposure=tdf * u.s, scale=True)
out_bdfdf = flat_correct(light_bd, flat_bdf, norm_value=m_bfdf)

for result in (light_b, light_bd, out_bdf, out_bdfdf):
    sys.stdout.buffer.write(np.ascontiguousarray(result.data, dtype=np.float64).tobytes())
