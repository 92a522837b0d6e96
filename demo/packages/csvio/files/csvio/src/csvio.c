/*
 * Reads numbers from a text file one character at a time, where each comma or line feed ends a
 * field and each non-empty field is converted with strtod, so empty fields are skipped.
 */
#include "csvio.h"

#include <stdio.h>
#include <stdlib.h>

long csvio_read(const char *path, double *out, size_t max)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    size_t n = 0;
    char field[64];
    int c;
    size_t len = 0;
    while (n < max && (c = fgetc(f)) != EOF) {
        if (c == ',' || c == '\n') {
            if (len > 0) {
                field[len] = '\0';
                out[n++] = strtod(field, NULL);
                len = 0;
            }
        } else if (len + 1 < sizeof field) {
            field[len++] = (char)c;
        }
    }
    /* A final field with no separator after it, such as the "2" in "1,2" at end of file, is still
       stored. */
    if (n < max && len > 0) {
        field[len] = '\0';
        out[n++] = strtod(field, NULL);
    }
    fclose(f);
    return (long)n;
}
