#pragma once

// The samples of a least-squares fit, owned by one data object: `count` entries per array,
// zero-filled when made, filled in place by the caller through the getters. The weight array
// exists only for an object made weighted; otherwise w() is null and the fit weighs every sample
// alike. A weight multiplies its sample's residual(s), so a weight of 0 removes the sample.
//
// SurfaceFitData: samples v at (x, y); PointFitData: source points (x, y) and their targets
// (vx, vy); CurveFitData: values v at x. Values; one thread at a time.

#include <cstdint>
#include <vector>

namespace nl {

namespace fitdata_detail {

class Arrays {
public:
    Arrays(std::uint64_t count, bool weighted, int arrays)
        : m_count(count), m_weighted(weighted),
          m_values(static_cast<std::size_t>(count) * static_cast<std::size_t>(arrays + (weighted ? 1 : 0))) {}

    std::uint64_t count() const { return m_count; }
    bool weighted() const { return m_weighted; }

protected:
    double* array(int index) { return m_values.data() + static_cast<std::size_t>(index) * m_count; }
    const double* array(int index) const {
        return m_values.data() + static_cast<std::size_t>(index) * m_count;
    }
    double* weights(int index) { return m_weighted ? array(index) : nullptr; }
    const double* weights(int index) const { return m_weighted ? array(index) : nullptr; }

private:
    std::uint64_t m_count = 0;
    bool m_weighted = false;
    std::vector<double> m_values;
};

} // namespace fitdata_detail

class SurfaceFitData : public fitdata_detail::Arrays {
public:
    SurfaceFitData(std::uint64_t count, bool weighted) : Arrays(count, weighted, 3) {}
    static SurfaceFitData initWithCount(std::uint64_t count, bool weighted) { return {count, weighted}; }

    double* x() { return array(0); }
    double* y() { return array(1); }
    double* v() { return array(2); }
    double* w() { return weights(3); }
    const double* x() const { return array(0); }
    const double* y() const { return array(1); }
    const double* v() const { return array(2); }
    const double* w() const { return weights(3); }
};

class PointFitData : public fitdata_detail::Arrays {
public:
    PointFitData(std::uint64_t count, bool weighted) : Arrays(count, weighted, 4) {}
    static PointFitData initWithCount(std::uint64_t count, bool weighted) { return {count, weighted}; }

    double* x() { return array(0); }
    double* y() { return array(1); }
    double* vx() { return array(2); }
    double* vy() { return array(3); }
    double* w() { return weights(4); }
    const double* x() const { return array(0); }
    const double* y() const { return array(1); }
    const double* vx() const { return array(2); }
    const double* vy() const { return array(3); }
    const double* w() const { return weights(4); }
};

class CurveFitData : public fitdata_detail::Arrays {
public:
    CurveFitData(std::uint64_t count, bool weighted) : Arrays(count, weighted, 2) {}
    static CurveFitData initWithCount(std::uint64_t count, bool weighted) { return {count, weighted}; }

    double* x() { return array(0); }
    double* v() { return array(1); }
    double* w() { return weights(2); }
    const double* x() const { return array(0); }
    const double* v() const { return array(1); }
    const double* w() const { return weights(2); }
};

} // namespace nl
