#ifndef CSVIO_H
#define CSVIO_H

#include <stddef.h>

/* Reads up to max numbers from a comma-separated file; returns how many were
   read, or -1 when the file cannot be opened. */
long csvio_read(const char *path, double *out, size_t max);

#endif
