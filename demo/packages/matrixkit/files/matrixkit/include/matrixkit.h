#ifndef MATRIXKIT_H
#define MATRIXKIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Solves a x = b for an n-by-n column-major matrix a; x replaces b and a is
   overwritten by its factors. Returns 0 on success. Link with the flags of
   "cvpm flags matrixkit --link". */
int mk_solve_c(int n, double *a, double *b);

#ifdef __cplusplus
}
#endif

#endif
