#pragma once

// Plain numeric and geometric functions: angles, the great-circle distance of two sky positions,
// overflow-free hypotenuse, bit operations of packed fields, small-matrix inversion, points and
// rectangles in the plane, the triangle-triangle intersection test, and the dictionary forms of
// points, sizes and rectangles used in property lists and typed values.
//
// Stateless: every function may be called from any thread. Angles are in degrees unless a name
// says radians or hours.

#include "foundation/math/Geometry.h"

#include <cstdint>

#include <QVariantMap>

namespace nl {

// |a| when b >= 0 (a negative zero counts as >= 0); -|a| when b < 0 or b is not a number.
double CopySign(double a, double b);
double Square(double x);
double Cube(double x);
double Average(double a, double b);

// Into [-180, 180).
double NormalizeAngle180(double degrees);
// Into [0, 2 pi). A tiny negative angle, whose sum with 2 pi would round to 2 pi, gives 0.
double NormalizeRadians(double radians);
// Into (-90, 90]: an axis direction, so 135 and -45 are the same.
double NormalizeAngle90(double degrees);

double DegreesToRadians(double degrees);
double RadiansToDegrees(double radians);
double DegreesToHours(double degrees);

// Great-circle distance in degrees, in [0, 180], of two positions given as right ascension and
// declination in degrees. Accurate at every separation, including 0 and 180.
double AngularSeparation(double rightAscension1, double declination1, double rightAscension2,
                         double declination2);

// sqrt(a^2 + b^2) without intermediate overflow or underflow. An infinite argument gives
// infinity, else a NaN gives NaN.
double SafeHypot(double a, double b);

// Number of set bits, 0 to 32.
int BitCount(std::uint32_t word);

// Reads the low `width` bits of `value` as a two's-complement number: value - 2^width when bit
// width-1 is set, else value. Meant for widths 1 to 30; widths 31 to 63 follow the same rule
// (with wrapping arithmetic); other widths return the value unchanged.
std::int64_t SignExtend(std::int64_t value, int width);

// Inverts the n x n column-major matrix in place with LAPACK and returns its status: 0 on
// success; i > 0 when the i-th pivot is exactly zero (singular: the matrix then holds the partial
// LU factorisation, not the inverse); < 0 for an invalid argument (n < 0, or no matrix for n > 0).
// An empty matrix (n = 0) is inverted trivially.
[[nodiscard]] int InvertMatrix(int n, double* matrix);

// The 2x2 matrix (m0 m1; m2 m3) applied to (a, b): (m0 a + m1 b, m2 a + m3 b).
Point LinearCombination(double m0, double m1, double m2, double m3, double a, double b);

Point PointAdd(Point p, Point q);
Point PointSubtract(Point p, Point q);
Point PointScale(Point p, double s);
double PointDistance(Point p, Point q);
// Direction from p to q in radians, atan2(dy, dx).
double PointAngle(Point p, Point q);

// Length of v, computed in single precision.
double VectorLength(Point v);
// v scaled to `length` (its current length computed in single precision); v itself when its
// length is 0.
Point VectorWithLength(Point v, double length);

// Distance from p to the infinite line through a and b; 0 when a equals b.
double PointSegmentDistance(Point p, Point a, Point b);

// Every component times s.
Rect RectScale(Rect rect, double s);
// The square of side 2r centred on `centre`.
Rect RectAroundCenter(Point centre, double r);

// Whether the line through p1 and p2 crosses the inside of the rectangle's edges, after
// rejecting segments wholly on one side of it. A segment inside the rectangle counts (its line
// crosses the edges), as does a line through two opposite corners; a line that only touches an
// edge or a corner does not, nor do equal end points.
bool SegmentIntersectsRect(Point p1, Point p2, Rect rect);

// Triangle-triangle intersection of (V0, V1, V2) and (U0, U1, U2) in single precision: 1 when
// they intersect (touching counts), else 0. Coplanar triangles are tested in the plane: edges
// crossing or touching, or one triangle's first vertex strictly inside the other.
int TrianglesIntersect(const Vector3f& V0, const Vector3f& V1, const Vector3f& V2, const Vector3f& U0,
                       const Vector3f& U1, const Vector3f& U2);

// Dictionary forms: {"x", "y"}, {"width", "height"}, {"origin": point, "size": size}, numbers
// stored as doubles. Readers take each key's numeric value: a missing entry gives 0, a text entry
// its leading number (locale-free), anything unreadable 0.
QVariantMap DictionaryFromPoint(Point point);
QVariantMap DictionaryFromSize(Size size);
QVariantMap DictionaryFromRect(Rect rect);
Point PointFromDictionary(const QVariantMap& dictionary);
Size SizeFromDictionary(const QVariantMap& dictionary);
Rect RectFromDictionary(const QVariantMap& dictionary);

} // namespace nl
