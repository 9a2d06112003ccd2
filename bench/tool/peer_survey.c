/* peer_survey.c -- the benchmark peer of `kelpa survey`, on CFITSIO: for each file named after
 * the keyword list, opens it, reads the keywords of the primary header and prints them on one
 * TAB-separated line, then closes it.
 *
 *   peer_survey KEY,KEY,... FILE... */
#include <fitsio.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    char keys[64][FLEN_KEYWORD];
    int nkeys = 0;
    char list[4096];
    snprintf(list, sizeof list, "%s", argv[1]);
    for (char *k = strtok(list, ","); k && nkeys < 64; k = strtok(NULL, ","))
        snprintf(keys[nkeys++], FLEN_KEYWORD, "%s", k);
    printf("FILE");
    for (int k = 0; k < nkeys; k++) printf("\t%s", keys[k]);
    printf("\n");
    for (int f = 2; f < argc; f++) {
        fitsfile *fp = NULL;
        int status = 0;
        printf("%s", argv[f]);
        if (fits_open_file(&fp, argv[f], READONLY, &status)) {
            printf("\terror %d\n", status);
            continue;
        }
        for (int k = 0; k < nkeys; k++) {
            char value[FLEN_VALUE] = "-";
            int s = 0;
            fits_read_keyword(fp, keys[k], value, NULL, &s);
            printf("\t%s", s ? "-" : value);
        }
        printf("\n");
        fits_close_file(fp, &status);
    }
    return 0;
}
