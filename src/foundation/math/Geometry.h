#pragma once

// Small value types of plane geometry: points, sizes and rectangles of 64-bit floats, and the
// single-precision three-component vector of triangle vertices. Cheap to copy and compare;
// comparison is exact (no tolerance). Plain values: any thread may use its own copies.

namespace nl {

// A position or a vector in the plane.
struct Point {
    double x = 0;
    double y = 0;

    friend bool operator==(const Point&, const Point&) = default;
};

// A width and a height.
struct Size {
    double width = 0;
    double height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

// An origin and a size, in that order: (x, y, width, height). The size may be negative; the
// extremes below then swap roles, as the plain sums give them.
struct Rect {
    Point origin;
    Size size;

    static constexpr Rect make(double x, double y, double width, double height) {
        return Rect{{x, y}, {width, height}};
    }
    constexpr double minX() const { return origin.x; }
    constexpr double minY() const { return origin.y; }
    constexpr double maxX() const { return origin.x + size.width; }
    constexpr double maxY() const { return origin.y + size.height; }

    friend bool operator==(const Rect&, const Rect&) = default;
};

// Image positions put pixel (i, j)'s centre at (i + ½, j + ½); the measuring code (peaks,
// centroids, fits, WCS pixel positions) puts pixel centres on integers. These are the one
// conversion between the two.
constexpr Point imageFromCentred(Point centred) {
    return {centred.x + 0.5, centred.y + 0.5};
}
constexpr Point centredFromImage(Point image) {
    return {image.x - 0.5, image.y - 0.5};
}

// A vertex in space, in single precision.
struct Vector3f {
    float x = 0;
    float y = 0;
    float z = 0;

    friend bool operator==(const Vector3f&, const Vector3f&) = default;
};

} // namespace nl
