/* peer_info.c -- the benchmark peer of `kelpa info`, on CFITSIO: opens each file, moves through
 * its HDUs and prints one line per HDU (index, name, type, BITPIX, dimensions, cards, data
 * bytes), then closes it. */
#include <fitsio.h>
#include <stdio.h>
#include <string.h>

/* Returns 1 when any file fails to open or any HDU step fails, but still goes on to the remaining
   files. */
int main(int argc, char **argv) {
    int failed = 0;
    for (int f = 1; f < argc; f++) {
        fitsfile *fp = NULL;
        int status = 0, nhdu = 0;
        /* On an open failure the file is not closed, and the next argument is taken. */
        if (fits_open_file(&fp, argv[f], READONLY, &status) ||
            fits_get_num_hdus(fp, &nhdu, &status)) {
            fits_report_error(stderr, status);
            failed = 1;
            continue;
        }
        printf("HDU  NAME  TYPE  BITPIX  DIMENSIONS  CARDS  DATABYTES\n");
        /* The first error inside a file stops its walk, so the later HDUs are not printed. */
        for (int i = 1; i <= nhdu && !status; i++) {
            int type = 0, bitpix = 0, naxis = 0, nkeys = 0, more = 0;
            long naxes[10] = {0};
            char name[FLEN_VALUE] = "-";
            LONGLONG head = 0, data = 0, end = 0;
            fits_movabs_hdu(fp, i, &type, &status);
            fits_get_hdrspace(fp, &nkeys, &more, &status);
            fits_get_hduaddrll(fp, &head, &data, &end, &status);
            /* EXTNAME is read with its own status, so an HDU without one prints "-" and does not
               end the loop. */
            int s2 = 0;
            if (fits_read_key(fp, TSTRING, "EXTNAME", name, NULL, &s2)) strcpy(name, "-");
            if (type == IMAGE_HDU) {
                fits_get_img_param(fp, 10, &bitpix, &naxis, naxes, &status);
            } else {
                /* Tables read BITPIX, NAXIS and NAXISn with a separate status whose errors are
                   ignored; a missing key leaves 0. */
                int s3 = 0;
                fits_read_key(fp, TINT, "BITPIX", &bitpix, NULL, &s3);
                fits_read_key(fp, TINT, "NAXIS", &naxis, NULL, &s3);
                int found = 0;
                fits_read_keys_lng(fp, "NAXIS", 1, 10, naxes, &found, &s3);
            }
            char dims[256] = "-";
            int at = 0;
            /* At most ten axes are joined with "x", as in 4096x4096. With NAXIS 0 the text stays
               "-". */
            for (int k = 0; k < naxis && k < 10; k++)
                at += snprintf(dims + at, sizeof dims - at, k ? "x%ld" : "%ld", naxes[k]);
            /* The index is printed counting from 0. The card count adds one for END, and the data
               bytes run from the data start to the HDU's end address. */
            printf("%3d  %s  %s  %d  %s  %d  %lld\n", i - 1, name,
                   type == IMAGE_HDU    ? "IMAGE"
                   : type == BINARY_TBL ? "BINTABLE"
                                        : "TABLE",
                   bitpix, dims, nkeys + 1, (long long)(end - data));
        }
        if (status) {
            fits_report_error(stderr, status);
            failed = 1;
        }
        /* Status is cleared so the file is still closed after an error. */
        status = 0;
        fits_close_file(fp, &status);
    }
    return failed;
}
