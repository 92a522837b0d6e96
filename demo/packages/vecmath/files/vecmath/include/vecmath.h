#ifndef VECMATH_H
#define VECMATH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Dot product of two vectors of n doubles, computed by the Fortran library. */
double vm_dot(int n, const double *x, const double *y);

#ifdef __cplusplus
}
#endif

#endif
