# Reference fits for the least-squares tests and benchmarks: scipy.optimize.least_squares with
# MINPACK's Levenberg-Marquardt (method 'lm') under the same control as our fits: ftol = xtol =
# gtol = epsfcn = 6.661338147750939e-15 (diff_step = its square root), scaling from the Jacobian
# (x_scale='jac'), at most 100 * (n + 1) evaluations, the same start and the same residuals in
# the same order (two per point pair: x then y).
#
# Reads {"problems": [...], "repeat": k} as JSON on standard input; each problem has "kind"
# ("surface", "point" or "curve"), "type", "start" and the sample arrays ("x", "y", "v", "vx",
# "vy", "w" or null). Writes {"results": [{"x": parameters, "nfev": n, "status": s}, ...],
# "seconds": [best time of k runs per problem]} (the fit alone, data already in numpy arrays).
import json
import math
import sys
import time

import numpy as np
from scipy.optimize import least_squares

EPS = 6.661338147750939e-15


def surface(t, p, x, y):
    if t == 0:
        return p[0] + p[1] * x + p[2] * y
    if t == 1:
        return p[0] + p[1] * x + p[2] * y + p[3] * x * x + p[4] * x * y + p[5] * y * y
    if t == 2:
        xx = x * x
        yy = y * y
        return (p[0] + p[1] * x + p[2] * y + p[3] * xx + p[4] * x * y + p[5] * yy
                + p[6] * xx * x + p[7] * xx * y + p[8] * x * yy + p[9] * yy * y)
    dx = x - p[4]
    dy = y - p[5]
    c = math.cos(p[2])
    s = math.sin(p[2])
    u = (dx * c - dy * s) / p[0]
    w = (dx * s + dy * c) / p[1]
    return p[3] * np.exp(-(u * u + w * w))


def point(t, p, x, y):
    if t == 0:
        return x + p[0], y + p[1]
    if t == 1:
        c = math.cos(p[2])
        s = math.sin(p[2])
        return x * c - y * s + p[0], x * s + y * c + p[1]
    if t == 2:
        c = math.cos(p[3])
        s = math.sin(p[3])
        return p[2] * (x * c - y * s) + p[0], p[2] * (x * s + y * c) + p[1]
    return p[0] + p[2] * x + p[3] * y, p[1] + p[4] * x + p[5] * y


def curve(t, p, x):
    return x + p[0] if t == 0 else p[0] + p[1] * x


def residual_function(problem):
    t = problem["type"]
    a = {k: np.array(v, dtype=np.float64) for k, v in problem.items()
         if k in ("x", "y", "v", "vx", "vy", "w") and v is not None}
    w = a.get("w")
    kind = problem["kind"]
    if kind == "surface":
        def f(p):
            r = a["v"] - surface(t, p, a["x"], a["y"])
            return r * w if w is not None else r
    elif kind == "curve":
        def f(p):
            r = a["v"] - curve(t, p, a["x"])
            return r * w if w is not None else r
    else:
        r = np.empty(2 * a["x"].size)

        def f(p):
            X, Y = point(t, p, a["x"], a["y"])
            dx = a["vx"] - X
            dy = a["vy"] - Y
            if w is not None:
                dx = dx * w
                dy = dy * w
            r[0::2] = dx
            r[1::2] = dy
            return r.copy()
    return f


def solve(f, start):
    n = len(start)
    return least_squares(f, np.array(start, dtype=np.float64), method="lm", ftol=EPS, xtol=EPS,
                         gtol=EPS, diff_step=math.sqrt(EPS), x_scale="jac", max_nfev=100 * (n + 1))


def main():
    request = json.load(sys.stdin)
    repeat = int(request.get("repeat", 1))
    results = []
    seconds = []
    for problem in request["problems"]:
        f = residual_function(problem)
        best = float("inf")
        for _ in range(repeat):
            begin = time.perf_counter()
            answer = solve(f, problem["start"])
            best = min(best, time.perf_counter() - begin)
        results.append({"x": [float(v) for v in answer.x], "nfev": int(answer.nfev),
                        "status": int(answer.status)})
        seconds.append(best)
    json.dump({"results": results, "seconds": seconds}, sys.stdout)


main()
