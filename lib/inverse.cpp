// inverse.cpp -- the inverse of an affine two-dimensional transform, refusing matrices that are
// singular or too close to it for the inverse to mean anything.
#include "kelpa_int.h"

extern "C" int ft_inverse(double in[3][2], double out[3][2]) noexcept {
    if (!in || !out) return 0;
    // The determinant's two products are summed by sign, so that their cancellation can be
    // measured against their magnitudes.
    double pos = 0.0, neg = 0.0;
    const double t1 = in[0][0] * in[1][1], t2 = -in[0][1] * in[1][0];
    (t1 >= 0 ? pos : neg) += t1;
    (t2 >= 0 ? pos : neg) += t2;
    const double det = pos + neg;
    if (det == 0.0) return 0;
    // Relative size of the determinant; written so that a NaN (from NaN or infinite elements)
    // counts as singular too.
    const double r = det / (pos - neg);
    if (!(r <= -1e-15 || r >= 1e-15)) return 0;

    // Worked out in full before `out` is written, which may be `in` itself.
    const double det_1 = 1.0 / det;
    double m[3][2];
    m[0][0] = in[1][1] * det_1;
    m[1][0] = -in[1][0] * det_1;
    m[0][1] = -in[0][1] * det_1;
    m[1][1] = in[0][0] * det_1;
    m[2][0] = -(in[2][0] * m[0][0] + in[2][1] * m[1][0]);
    m[2][1] = -(in[2][0] * m[0][1] + in[2][1] * m[1][1]);
    std::memcpy(out, m, sizeof m);
    return 1;
}
