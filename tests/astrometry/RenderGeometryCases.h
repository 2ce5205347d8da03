#pragma once

// The render geometries of a 400 × 300 master on a 400 × 300 canvas, with where each puts a master
// pixel (0-based, centres on integers) on the rendered picture, worked out by hand, the size of
// that picture (the layers from the canvas's origin: a crop stays at the origin, other layers are
// placed centred on the canvas) and the part of the canvas the picture covers.

#include "foundation/math/Geometry.h"

#include <functional>
#include <vector>

#include <QRect>
#include <QSize>
#include <QVariantMap>

namespace nl::test {

struct RenderGeometryCase {
    const char* name;
    QVariantMap options;
    QSize picture;
    std::function<Point(Point)> place;
    QRect covers; // the part of the canvas the picture covers
    QSize canvas{400, 300};
};

inline Point binnedPixel(Point p, double factor) {
    return {(p.x + 0.5) / factor - 0.5, (p.y + 0.5) / factor - 0.5};
}

inline const std::vector<RenderGeometryCase>& renderGeometryCases() {
    static const std::vector<RenderGeometryCase> all = {
        {"none", {}, {400, 300}, [](Point p) { return p; }, QRect(0, 0, 400, 300)},
        {"crop",
         {{"Crop.enable", true}, {"Crop.size", "{300, 200}"}},
         {300, 200},
         [](Point p) {
             return Point{p.x - 50, p.y - 50};
         },
         QRect(0, 0, 300, 200)},
        {"bin 2",
         {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
         {400, 300},
         [](Point p) {
             const Point b = binnedPixel(p, 2);
             return Point{b.x + 100, b.y + 75};
         },
         QRect(100, 75, 200, 150)},
        {"crop and rotate 90°",
         {{"Crop.enable", true},
          {"Crop.size", "{300, 200}"},
          {"Rotate.enable", true},
          {"Rotate.angle", 90.0}},
         {200, 300},
         [](Point p) {
             return Point{p.y - 50, 299 - (p.x - 50)};
         },
         QRect(0, 0, 200, 300)},
        {"mirror",
         {{"Mirror.enable", true}},
         {400, 300},
         [](Point p) {
             return Point{399 - p.x, p.y};
         },
         QRect(0, 0, 400, 300)},
        {"flip",
         {{"Flip.enable", true}},
         {400, 300},
         [](Point p) {
             return Point{p.x, 299 - p.y};
         },
         QRect(0, 0, 400, 300)},
        {"resize 50 %",
         {{"Resize.enable", true}, {"Resize.value", 0.5}},
         {400, 300},
         [](Point p) {
             const Point b = binnedPixel(p, 2);
             return Point{b.x + 100, b.y + 75};
         },
         QRect(100, 75, 200, 150)},
        // 315 rows, centred on the 300 of the canvas.
        {"pixel aspect",
         {{"PixelAspectRatio.enable", true}, {"PixelAspectRatio.value", 1.05}},
         {400, 300},
         [](Point p) {
             return Point{p.x, (p.y + 0.5) * 1.05 - 0.5 - 7};
         },
         QRect(0, 0, 400, 300)},
        {"bin 2 and crop",
         {{"Binning.enable", true},
          {"Binning.x", 2.0},
          {"Binning.y", 2.0},
          {"Crop.enable", true},
          {"Crop.size", "{100, 50}"}},
         {100, 50},
         [](Point p) {
             const Point b = binnedPixel(p, 2);
             return Point{b.x - 50, b.y - 50};
         },
         QRect(0, 0, 100, 50)},
    };
    return all;
}

} // namespace nl::test
