#pragma once

// The compute library's own kernels, registered by name in the KernelRegistry:
//   "combineRGB"  red, green, blue at texture indices 0, 1, 2 (first lane of each), output
//                 RGBA32Float at index 3, the 4-float multiplier inline at buffer index 0.
//   the geometry kernels (GeometryKernels.h): transforms, canvas, binning, debayer, copy.
//
// registerComputeKernels() adds them, and those of CalibrationKernels.h, SurfaceKernels.h and
// StackKernels.h; NLCContext calls it when a context is made, and calling
// it again is harmless. Libraries with kernels of their own follow the same pattern with their
// own registration function (see platform/device/Library.h).

namespace nl {

void registerComputeKernels();

} // namespace nl
