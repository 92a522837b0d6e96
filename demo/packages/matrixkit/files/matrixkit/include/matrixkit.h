#ifndef MATRIXKIT_H
#define MATRIXKIT_H

/* Solves a x = b for an n-by-n column-major matrix; returns 0 on success. */
int mk_solve_c(int n, double *a, double *b);

#endif
