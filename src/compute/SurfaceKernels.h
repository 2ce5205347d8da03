#pragma once

// The surface-model kernels, registered by registerSurfaceKernels() (called from
// registerComputeKernels()):
//
//   "subtract_linear_model"     "divide_linear_model"      3 parameters
//   "subtract_quadratic_model"  "divide_quadratic_model"   6 parameters
//   "subtract_cubic_model"      "divide_cubic_model"       10 parameters
//
// Input at texture 0, output at 1 (the input's format and size); buffer 0: mean (4 floats);
// buffer 1: one float4 per parameter, lane c holding channel c's parameter, in the order of the
// polynomial surface fits:
//
//   m(x, y) = p0 + p1·x + p2·y + p3·x² + p4·x·y + p5·y² + p6·x³ + p7·x²·y + p8·x·y² + p9·y³
//
// evaluated (in double precision) at the centre (x + ½, y + ½) of pixel (x, y), the frame in which
// a cell of 64 pixels from 64·j has its centre at 64·j + 32. Subtract: out = in − m + mean_c.
// Divide: out = in / m · mean_c, invalid (the no-data pattern) where m ≤ 0. Invalid input
// samples pass unchanged; alpha of four-lane textures is copied.

namespace nl {

void registerSurfaceKernels();

} // namespace nl
