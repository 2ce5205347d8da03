#include "foundation/math/MathFunctions.h"

#include "platform/DeveloperLog.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <QString>

extern "C" {
// LAPACK (LP64: 32-bit integers).
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info);
}

namespace nl {

// ---------------------------------------------------------------------------------------------
// Angles and scalars

double CopySign(double a, double b) {
    // A negative zero compares >= 0; a NaN compares false and gives the negative magnitude.
    return b >= 0 ? std::fabs(a) : -std::fabs(a);
}

double Square(double x) {
    return x * x;
}

double Cube(double x) {
    return x * (x * x);
}

double Average(double a, double b) {
    return (a + b) * 0.5;
}

double NormalizeAngle180(double degrees) {
    double r = std::fmod(degrees, 360.0);
    if (r >= 180.0)
        r -= 360.0;
    else if (r < -180.0)
        r += 360.0;
    return r;
}

double NormalizeRadians(double radians) {
    constexpr double twoPi = 2.0 * std::numbers::pi;
    double r = std::fmod(radians, twoPi);
    if (r < 0) {
        r += twoPi;
        // A tiny negative remainder rounds up to 2 pi itself, which is outside [0, 2 pi).
        if (r >= twoPi)
            r = 0;
    }
    return r;
}

double NormalizeAngle90(double degrees) {
    double r = NormalizeAngle180(degrees);
    if (r > 90.0)
        r -= 180.0;
    else if (r <= -90.0)
        r += 180.0;
    return r;
}

double DegreesToRadians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

double RadiansToDegrees(double radians) {
    return radians * 180.0 / std::numbers::pi;
}

double DegreesToHours(double degrees) {
    return degrees / 15.0;
}

double AngularSeparation(double rightAscension1, double declination1, double rightAscension2,
                         double declination2) {
    // Vincenty's formula: atan2 of the sine and cosine parts stays accurate near 0 and 180.
    const double d1 = DegreesToRadians(declination1);
    const double d2 = DegreesToRadians(declination2);
    const double dRA = DegreesToRadians(rightAscension2 - rightAscension1);
    const double sinD1 = std::sin(d1), cosD1 = std::cos(d1);
    const double sinD2 = std::sin(d2), cosD2 = std::cos(d2);
    const double sinDRA = std::sin(dRA), cosDRA = std::cos(dRA);

    const double u = cosD2 * sinDRA;
    const double v = cosD1 * sinD2 - sinD1 * cosD2 * cosDRA;
    const double y = std::sqrt(u * u + v * v);
    const double x = sinD1 * sinD2 + cosD1 * cosD2 * cosDRA;
    return RadiansToDegrees(std::atan2(y, x));
}

double SafeHypot(double a, double b) {
    const double ax = std::fabs(a);
    const double ay = std::fabs(b);
    // An infinite side wins over NaN and the ratio inf/inf; a NaN must not fall into the
    // "both zero" answer.
    if (std::isinf(ax) || std::isinf(ay))
        return std::numeric_limits<double>::infinity();
    if (std::isnan(ax) || std::isnan(ay))
        return std::numeric_limits<double>::quiet_NaN();
    if (ax > ay) {
        const double r = ay / ax;
        return ax * std::sqrt(r * r + 1.0);
    }
    if (ay != 0) {
        const double r = ax / ay;
        return ay * std::sqrt(r * r + 1.0);
    }
    return 0;
}

int BitCount(std::uint32_t word) {
    return std::popcount(word);
}

std::int64_t SignExtend(std::int64_t value, int width) {
    if (width < 1 || width > 63)
        return value;
    const auto bits = static_cast<std::uint64_t>(value);
    if (((bits >> (width - 1)) & 1u) == 0)
        return value;
    // Unsigned arithmetic wraps instead of overflowing for the wide widths.
    return static_cast<std::int64_t>(bits - (std::uint64_t{1} << width));
}

int InvertMatrix(int n, double* matrix) {
    if (n < 0) {
        devlog::error(QStringLiteral("InvertMatrix: negative matrix order %1").arg(n));
        return -1;
    }
    // LAPACK rejects a zero leading dimension, and its error handler ends the process.
    if (n == 0)
        return 0;
    if (!matrix) {
        devlog::error(QStringLiteral("InvertMatrix: no matrix given"));
        return -2;
    }

    std::vector<int> pivots(static_cast<std::size_t>(n), 0);
    std::vector<double> work(static_cast<std::size_t>(n), 0.0);
    int info = 0;
    dgetrf_(&n, &n, matrix, &n, pivots.data(), &info);
    if (info == 0)
        dgetri_(&n, matrix, &n, pivots.data(), work.data(), &n, &info);
    if (info > 0)
        devlog::error(QStringLiteral("InvertMatrix: singular matrix, pivot %1 is zero").arg(info));
    else if (info < 0)
        devlog::error(QStringLiteral("InvertMatrix: LAPACK rejected argument %1").arg(-info));
    return info;
}

Point LinearCombination(double m0, double m1, double m2, double m3, double a, double b) {
    return {m0 * a + m1 * b, m2 * a + m3 * b};
}

// ---------------------------------------------------------------------------------------------
// Points, vectors and rectangles

Point PointAdd(Point p, Point q) {
    return {p.x + q.x, p.y + q.y};
}

Point PointSubtract(Point p, Point q) {
    return {p.x - q.x, p.y - q.y};
}

Point PointScale(Point p, double s) {
    return {p.x * s, p.y * s};
}

double PointDistance(Point p, Point q) {
    const double dx = q.x - p.x;
    const double dy = q.y - p.y;
    return std::sqrt(dx * dx + dy * dy);
}

double PointAngle(Point p, Point q) {
    return std::atan2(q.y - p.y, q.x - p.x);
}

static float singleLength(Point v) {
    const auto x = static_cast<float>(v.x);
    const auto y = static_cast<float>(v.y);
    return std::sqrt(x * x + y * y);
}

double VectorLength(Point v) {
    return singleLength(v);
}

Point VectorWithLength(Point v, double length) {
    const float current = singleLength(v);
    if (current == 0)
        return v;
    return PointScale(v, length / current);
}

double PointSegmentDistance(Point p, Point a, Point b) {
    const Point d = PointSubtract(b, a);
    const double length2 = d.x * d.x + d.y * d.y;
    if (length2 == 0)
        return 0;
    const Point ap = PointSubtract(p, a);
    const double t = (ap.x * d.x + ap.y * d.y) / length2;
    return PointDistance(p, PointAdd(a, PointScale(d, t)));
}

Rect RectScale(Rect rect, double s) {
    return Rect::make(rect.origin.x * s, rect.origin.y * s, rect.size.width * s, rect.size.height * s);
}

Rect RectAroundCenter(Point centre, double r) {
    const double side = r + r;
    return Rect::make(centre.x - 0.5 * side, centre.y - 0.5 * side, side, side);
}

bool SegmentIntersectsRect(Point p1, Point p2, Rect rect) {
    const double minX = rect.minX(), minY = rect.minY();
    const double maxX = rect.maxX(), maxY = rect.maxY();
    if ((p1.x < minX && p2.x < minX) || (p1.y < minY && p2.y < minY) || (p1.x > maxX && p2.x > maxX) ||
        (p1.y > maxY && p2.y > maxY))
        return false;

    // A vertical segment gives an infinite slope, equal end points a NaN; both make the tests
    // below fail as they should.
    const double m = (p2.y - p1.y) / (p2.x - p1.x);
    const auto strictlyBetween = [](double v, double lo, double hi) { return v > lo && v < hi; };
    const double yAtMinX = (minX - p1.x) * m + p1.y;
    const double yAtMaxX = (maxX - p1.x) * m + p1.y;
    if (strictlyBetween(yAtMinX, minY, maxY) || strictlyBetween(yAtMaxX, minY, maxY))
        return true;
    if (strictlyBetween((minY - p1.y) / m + p1.x, minX, maxX) ||
        strictlyBetween((maxY - p1.y) / m + p1.x, minX, maxX))
        return true;
    // A line through two opposite corners crosses the inside although it meets no edge strictly
    // between its ends. (A line touching one corner only stays outside.)
    return minX < maxX && minY < maxY &&
           ((yAtMinX == minY && yAtMaxX == maxY) || (yAtMinX == maxY && yAtMaxX == minY));
}

// ---------------------------------------------------------------------------------------------
// Triangle-triangle intersection (interval overlap test without divisions, single precision)

namespace {

constexpr float kPlaneEpsilon = 1e-6f;

struct V3 {
    float v[3];
    float operator[](int i) const { return v[i]; }
};

V3 toV3(const Vector3f& p) {
    return {{p.x, p.y, p.z}};
}

V3 sub(const V3& a, const V3& b) {
    return {{a[0] - b[0], a[1] - b[1], a[2] - b[2]}};
}

V3 cross(const V3& a, const V3& b) {
    return {{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}};
}

float dot(const V3& a, const V3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Whether edge P->Q crosses or touches any edge of (U0, U1, U2) in the projected plane (i0, i1).
bool edgeAgainstTriangleEdges(const V3& P, const V3& Q, const V3 (&U)[3], int i0, int i1) {
    const float ax = Q[i0] - P[i0];
    const float ay = Q[i1] - P[i1];
    for (int k = 0; k < 3; ++k) {
        const V3& R = U[k];
        const V3& S = U[(k + 1) % 3];
        const float bx = R[i0] - S[i0];
        const float by = R[i1] - S[i1];
        const float cx = P[i0] - R[i0];
        const float cy = P[i1] - R[i1];
        const float f = ay * bx - ax * by;
        const float d = by * cx - bx * cy;
        if ((f > 0 && d >= 0 && d <= f) || (f < 0 && d <= 0 && d >= f)) {
            const float e = ax * cy - ay * cx;
            if (f > 0) {
                if (e >= 0 && e <= f)
                    return true;
            } else if (e <= 0 && e >= f) {
                return true;
            }
        }
    }
    return false;
}

// Whether p lies strictly inside (T0, T1, T2) in the projected plane (i0, i1).
bool pointInTriangle(const V3& p, const V3 (&T)[3], int i0, int i1) {
    float d[3];
    for (int k = 0; k < 3; ++k) {
        const V3& A = T[k];
        const V3& B = T[(k + 1) % 3];
        const float a = B[i1] - A[i1];
        const float b = -(B[i0] - A[i0]);
        const float c = -a * A[i0] - b * A[i1];
        d[k] = a * p[i0] + b * p[i1] + c;
    }
    return d[0] * d[1] > 0 && d[0] * d[2] > 0;
}

int coplanarTrianglesIntersect(const V3& N, const V3 (&V)[3], const V3 (&U)[3]) {
    const float ax = std::fabs(N[0]), ay = std::fabs(N[1]), az = std::fabs(N[2]);
    int i0, i1;
    if (ax > ay) {
        if (ax > az) {
            i0 = 1;
            i1 = 2;
        } else {
            i0 = 0;
            i1 = 1;
        }
    } else if (az > ay) {
        i0 = 0;
        i1 = 1;
    } else {
        i0 = 0;
        i1 = 2;
    }

    for (int k = 0; k < 3; ++k) {
        if (edgeAgainstTriangleEdges(V[k], V[(k + 1) % 3], U, i0, i1))
            return 1;
    }
    if (pointInTriangle(V[0], U, i0, i1) || pointInTriangle(U[0], V, i0, i1))
        return 1;
    return 0;
}

// The interval of one triangle on the line of the two planes, as the fraction
// (a * x0 * x1 + b * x1, a * x0 * x1 + c * x0) / (x0 * x1) kept without dividing. False when the
// triangle lies in the other's plane.
struct Interval {
    float a, b, c, x0, x1;
};

bool computeInterval(float p0, float p1, float p2, float d0, float d1, float d2, float d0d1, float d0d2,
                     Interval& out) {
    if (d0d1 > 0) {
        // d0 and d1 on one side, d2 on the other or on the plane.
        out = {p2, (p0 - p2) * d2, (p1 - p2) * d2, d2 - d0, d2 - d1};
    } else if (d0d2 > 0) {
        out = {p1, (p0 - p1) * d1, (p2 - p1) * d1, d1 - d0, d1 - d2};
    } else if (d1 * d2 > 0 || d0 != 0) {
        out = {p0, (p1 - p0) * d0, (p2 - p0) * d0, d0 - d1, d0 - d2};
    } else if (d1 != 0) {
        out = {p1, (p0 - p1) * d1, (p2 - p1) * d1, d1 - d0, d1 - d2};
    } else if (d2 != 0) {
        out = {p2, (p0 - p2) * d2, (p1 - p2) * d2, d2 - d0, d2 - d1};
    } else {
        return false;
    }
    return true;
}

float flushSmall(float distance) {
    return std::fabs(distance) < kPlaneEpsilon ? 0.0f : distance;
}

} // namespace

int TrianglesIntersect(const Vector3f& V0, const Vector3f& V1, const Vector3f& V2, const Vector3f& U0,
                       const Vector3f& U1, const Vector3f& U2) {
    const V3 V[3] = {toV3(V0), toV3(V1), toV3(V2)};
    const V3 U[3] = {toV3(U0), toV3(U1), toV3(U2)};

    // Plane of the first triangle, and the second's signed distances to it.
    const V3 N1 = cross(sub(V[1], V[0]), sub(V[2], V[0]));
    const float e1 = -dot(N1, V[0]);
    const float du0 = flushSmall(dot(N1, U[0]) + e1);
    const float du1 = flushSmall(dot(N1, U[1]) + e1);
    const float du2 = flushSmall(dot(N1, U[2]) + e1);
    const float du0du1 = du0 * du1;
    const float du0du2 = du0 * du2;
    if (du0du1 > 0 && du0du2 > 0)
        return 0;

    // Plane of the second triangle, and the first's signed distances to it.
    const V3 N2 = cross(sub(U[1], U[0]), sub(U[2], U[0]));
    const float e2 = -dot(N2, U[0]);
    const float dv0 = flushSmall(dot(N2, V[0]) + e2);
    const float dv1 = flushSmall(dot(N2, V[1]) + e2);
    const float dv2 = flushSmall(dot(N2, V[2]) + e2);
    const float dv0dv1 = dv0 * dv1;
    const float dv0dv2 = dv0 * dv2;
    if (dv0dv1 > 0 && dv0dv2 > 0)
        return 0;

    // Project onto the largest axis of the planes' common line.
    const V3 D = cross(N1, N2);
    int index = 0;
    float largest = std::fabs(D[0]);
    if (std::fabs(D[1]) > largest) {
        largest = std::fabs(D[1]);
        index = 1;
    }
    if (std::fabs(D[2]) > largest)
        index = 2;

    Interval iv, iu;
    if (!computeInterval(V[0][index], V[1][index], V[2][index], dv0, dv1, dv2, dv0dv1, dv0dv2, iv))
        return coplanarTrianglesIntersect(N1, V, U);
    if (!computeInterval(U[0][index], U[1][index], U[2][index], du0, du1, du2, du0du1, du0du2, iu))
        return coplanarTrianglesIntersect(N1, V, U);

    const float xx = iv.x0 * iv.x1;
    const float yy = iu.x0 * iu.x1;
    const float xxyy = xx * yy;

    float s1[2], s2[2];
    float tmp = iv.a * xxyy;
    s1[0] = tmp + iv.b * iv.x1 * yy;
    s1[1] = tmp + iv.c * iv.x0 * yy;
    tmp = iu.a * xxyy;
    s2[0] = tmp + iu.b * xx * iu.x1;
    s2[1] = tmp + iu.c * xx * iu.x0;
    if (s1[0] > s1[1])
        std::swap(s1[0], s1[1]);
    if (s2[0] > s2[1])
        std::swap(s2[0], s2[1]);

    return (s1[1] < s2[0] || s2[1] < s1[0]) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Dictionary forms

namespace {

const QString kX = QStringLiteral("x");
const QString kY = QStringLiteral("y");
const QString kWidth = QStringLiteral("width");
const QString kHeight = QStringLiteral("height");
const QString kOrigin = QStringLiteral("origin");
const QString kSize = QStringLiteral("size");

// The leading number of a text, locale-free: "12.5 px" reads 12.5, "abc" reads 0.
double leadingNumber(const QString& text) {
    const QByteArray bytes = text.trimmed().toLatin1();
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    if (first != last && *first == '+')
        ++first;
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    return result.ec == std::errc() ? value : 0.0;
}

double numberValue(const QVariantMap& dictionary, const QString& key) {
    const QVariant value = dictionary.value(key);
    if (!value.isValid())
        return 0;
    if (value.typeId() == QMetaType::QString)
        return leadingNumber(value.toString());
    if (value.typeId() == QMetaType::QByteArray)
        return leadingNumber(QString::fromLatin1(value.toByteArray()));
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? number : 0.0;
}

} // namespace

QVariantMap DictionaryFromPoint(Point point) {
    return {{kX, point.x}, {kY, point.y}};
}

QVariantMap DictionaryFromSize(Size size) {
    return {{kWidth, size.width}, {kHeight, size.height}};
}

QVariantMap DictionaryFromRect(Rect rect) {
    return {{kOrigin, DictionaryFromPoint(rect.origin)}, {kSize, DictionaryFromSize(rect.size)}};
}

Point PointFromDictionary(const QVariantMap& dictionary) {
    return {numberValue(dictionary, kX), numberValue(dictionary, kY)};
}

Size SizeFromDictionary(const QVariantMap& dictionary) {
    return {numberValue(dictionary, kWidth), numberValue(dictionary, kHeight)};
}

Rect RectFromDictionary(const QVariantMap& dictionary) {
    return {PointFromDictionary(dictionary.value(kOrigin).toMap()),
            SizeFromDictionary(dictionary.value(kSize).toMap())};
}

} // namespace nl
