/* readhead.c -- a program built against an installed Kelpa: reads the headers of a FITS file
 * one after the other and prints, for each HDU, its index, EXTNAME (PRIMARY for the primary
 * HDU) and first axis. */
#include <kelpa.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: readhead FILE\n");
        return 1;
    }
    Tcl_FindExecutable(argv[0]);
    Tcl_Channel in = Tcl_OpenFileChannel(NULL, argv[1], "r", 0);
    if (!in) {
        fprintf(stderr, "readhead: cannot open %s\n", argv[1]);
        return 1;
    }
    Tcl_SetChannelOption(NULL, in, "-translation", "binary");
    FITSHead h;
    for (int i = 0; (h = ft_headread(in)) != NULL; i++) {
        char *name = ft_headgets(h, "EXTNAME", 0, "PRIMARY", NULL);
        printf("%d %s %d\n", i, name, ft_headgeti(h, "NAXIS", 1, 0, NULL));
        free(name);
        off_t at = ft_dataskip(in, h, NULL);
        ft_headfree(h, 1);
        if (at < 0) break;
    }
    Tcl_Close(NULL, in);
    return 0;
}
