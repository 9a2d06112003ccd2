/* kelpa.h -- the public interface of Kelpa: FITS headers, their descriptions and data units
 * through Tcl channels, usable from C and C++.
 *
 * Conventions of every routine below:
 *  - failures are reported by the result alone: a null pointer from routines that return a
 *    card, header, record, text or buffer; 0 or -1 from routines that return an int;
 *  - memory handed to the caller comes from the C allocator and is released with free();
 *  - integers are signed 32-bit (sizes, offsets, counts, keyword values);
 *  - the library is used from one thread at a time.
 */
#ifndef KELPA_H
#define KELPA_H

#include <tcl.h>

#ifdef __cplusplus
#define KELPA_NOTHROW noexcept
extern "C" {
#else
#define KELPA_NOTHROW
#endif

/* ==== Cards ================================================================================ */

/* One 80-character card image: blank-padded, with no terminating NUL of its own. */
typedef struct _FITSBuff {
    char c[80]; /* the card's bytes; byte k is FITS column k + 1 */
} FITSBuff;
typedef FITSBuff *FITSCard; /* every routine handles a card through this pointer */

/* The kind of value a card carries. */
typedef enum {
    FT_UNKNOWN = 0, /* keyword only; nothing is written for the value */
    FT_COMMENT = 1, /* commentary card: text from byte 8 on */
    FT_LOGICAL = 2, /* value: pointer to int; T when nonzero */
    FT_INTEGER = 3, /* value: pointer to int */
    FT_STRING = 4,  /* value: the text itself; quoted, inner quotes doubled */
    FT_VALUE = 5,   /* value: the text itself, written unchanged (no quotes) */
    FT_REAL = 6,    /* value: pointer to double, printed with the given precision */
    FT_COMPLEX = 7  /* declared; nothing is written for the value */
} FITSType;

/* The Tcl channel through which every byte is read or written. */
typedef Tcl_Channel File;

/* Keep-marker: passing FT_Comment (compared by address) as the comment of a card-writing
 * routine keeps the card's present comment. FT_comment holds one blank. */
extern char FT_comment;
extern char *FT_Comment;

typedef struct _FITSHead *FITSHead;
typedef struct _FITSBasic *FITSBasic;
typedef struct _FITSImage *FITSImage;
typedef struct _FITSTable *FITSTable;
typedef struct _FITSTCol *FITSTCol;

/* Composes `card` from a keyword (name + n in decimal when n != 0, cut to 8 characters; a null
 * name keeps the keyword), a typed value and a comment (null: none; FT_Comment: keep the present
 * one). Never writes past byte 79. Returns card, or null when card is null. */
FITSCard ft_cardfmt(FITSCard card, const char *name, int n, FITSType type, const void *value,
                    int prec, const char *comm) KELPA_NOTHROW;
/* A search key: the keyword, then blanks. */
FITSCard ft_cardkey(FITSCard card, const char *name, int n) KELPA_NOTHROW;
/* New value (and comment) with the keyword kept. */
FITSCard ft_cardset(FITSCard card, FITSType type, const void *value, int prec, const char *comm) KELPA_NOTHROW;
FITSCard ft_cardsetl(FITSCard card, int lvalue, const char *comm) KELPA_NOTHROW;
FITSCard ft_cardseti(FITSCard card, int ivalue, const char *comm) KELPA_NOTHROW;
FITSCard ft_cardsetr(FITSCard card, double rvalue, int prec, const char *comm) KELPA_NOTHROW;
FITSCard ft_cardsets(FITSCard card, const char *svalue, const char *comm) KELPA_NOTHROW;
/* Blanks ncards x 80 bytes from card; returns card. */
FITSCard ft_cardclr(FITSCard card, int ncards) KELPA_NOTHROW;
/* Copies card2's 80 bytes over card1 (overlap allowed); returns card1. */
FITSCard ft_cardcpy(FITSCard card1, FITSCard card2) KELPA_NOTHROW;
/* 1 when s is null, empty or only blanks, else 0. */
int ft_isblank(const char *s) KELPA_NOTHROW;
/* Inserts a copy of card after `here` (a card in use of fits; null: in front of the last card,
 * or first when there is none). Drops the keyword index; grows the array by 36 slots when full
 * and the header owns it. Returns the new card's slot, or null. */
FITSCard ft_cardins(FITSHead fits, FITSCard card, FITSCard here) KELPA_NOTHROW;
FITSCard ft_cardapp(FITSHead fits, FITSCard card) KELPA_NOTHROW;
/* Deletes a card in use of fits; returns the same slot, now holding the next card, or null
 * (nothing changed) when card is not one of the header's cards in use. */
FITSCard ft_carddel(FITSHead fits, FITSCard card) KELPA_NOTHROW;

/* Takes a card apart: its kind, value text (buffer of >= 73 bytes), keyword number and comment
 * (buffer of >= 80 bytes); type, index and comm may be null. Returns value. */
char *ft_cardpar(FITSCard card, FITSType *type, char *value, int *index, char *comm) KELPA_NOTHROW;
/* The value text, in a buffer of the library valid until the next call of a value getter. */
char *ft_cardget(FITSCard card) KELPA_NOTHROW;
int ft_cardgetl(FITSCard card) KELPA_NOTHROW;    /* 1 when the value begins with T or t */
int ft_cardgeti(FITSCard card) KELPA_NOTHROW;    /* decimal, saturated to the 32-bit range */
double ft_cardgetr(FITSCard card) KELPA_NOTHROW; /* E or D exponent */
char *ft_cardgets(FITSCard card) KELPA_NOTHROW;  /* a new copy of the value text; caller frees */

/* ==== Keyword lookup ======================================================================= */

/* The card of keyword name+n; when absent and add != 0, a new card holding the key, inserted
 * after its nearest numbered relative or in front of END; otherwise null. */
FITSCard ft_headfind(FITSHead fits, const char *name, int n, int add) KELPA_NOTHROW;
FITSCard ft_cardfind(FITSHead fits, FITSCard key, int add) KELPA_NOTHROW;
/* Linear scan: the first exact match (*match = 1), else the last near match (*match = 0). */
FITSCard ft_headfindseq(FITSHead fits, const char *name, int n, int *match) KELPA_NOTHROW;
FITSCard ft_cardfindseq(FITSHead fits, FITSCard key, int *match) KELPA_NOTHROW;
/* Bisection of the keyword index (built when absent). */
FITSCard ft_headfindidx(FITSHead fits, const char *name, int n, int *match) KELPA_NOTHROW;
FITSCard ft_cardfindidx(FITSHead fits, FITSCard key, int *match) KELPA_NOTHROW;
/* Scan of the 36 cards of one block; *nhist counts the HISTORY cards examined. */
FITSCard ft_cardfindblok(FITSCard cards, FITSCard key, int *match, int *nhist) KELPA_NOTHROW;
/* Builds the sorted keyword index afresh. */
void ft_headindex(FITSHead fits) KELPA_NOTHROW;
/* Keyword order of the index (qsort convention; a and b point to FITSCard). */
int ft_compare(const void *a, const void *b) KELPA_NOTHROW;

/* ==== Header object ======================================================================== */

struct _FITSHead {
    FITSCard cards;  /* acard slots of 80 bytes back to back, then one NUL byte */
    FITSCard *index; /* sorted keyword index: ncard pointers into cards, or null */
    FITSCard last;   /* cards when made; unused */
    int acard;       /* slots allocated */
    int ncard;       /* slots in use, END included */
    char *filename;  /* always null; unused */
    File file;       /* always null; unused */
    int seek;        /* channel position of the header's first byte; -1 unseekable; 0 memory */
    int data;        /* position of the first data byte (memory headers: acard x 80) */
    int step;        /* always 0; unused */
    void *cache;     /* null; unused */
    int nbuffers;    /* always 0; unused */
    int buffrows;    /* always 0; unused */
    int mem;         /* 1: the header owns cards (may grow); 4: the caller's block */
    char *mmap_here; /* always null; unused */
    int mmap_size;   /* always 0; unused */
    int sync;        /* nonzero: ft_headwrite stores the descriptions back first */
    FITSBasic basic; /* basic HDU description, or null */
    FITSImage image; /* image description, or null */
    FITSTable table; /* table description, or null */
    FITSHead primary; /* the primary header this one holds a reference to, or null */
    int rfcount;     /* reference count; 1 when made */
};

/* A new header: data null -> empty (bytes/80 slots, 36 when that is 0, END in slot 0);
 * data with bytes > 0 -> over the caller's block (never freed or grown); data with bytes <= 0
 * -> adopts the malloc'd buffer of |bytes|/80 slots. Release with ft_headfree. */
FITSHead ft_headinit(void *data, int bytes) KELPA_NOTHROW;
/* Drops one reference; at 0 frees index, descriptions, cards (when owned and freecards != 0),
 * the reference on primary and the header. */
void ft_headfree(FITSHead fits, int freecards) KELPA_NOTHROW;
/* Reads one header from the channel's position up to the block holding END (card1: n bytes
 * already taken from the channel, 0 <= n <= 2880). Leaves the channel at the first data byte.
 * Returns a new header, or null (nothing left allocated) on a short read or bad arguments. */
FITSHead ft_headread0(File file, const char *card1, int n) KELPA_NOTHROW;
FITSHead ft_headread(File file) KELPA_NOTHROW;
/* Writes every block that holds a card in use (storing the descriptions first when sync is
 * set) and flushes. 1 when every byte was written, 0 on a null argument or a failed write. */
int ft_headwrite(File file, FITSHead fits) KELPA_NOTHROW;
/* Seeks the channel to the header's first byte: 1, or 0 when the channel reports no position,
 * -1 for a null argument. */
int ft_headseek(File file, FITSHead fits) KELPA_NOTHROW;
/* Reads header after header, handing each to callback (which owns it and must move the channel
 * past its data) until a read fails or the callback returns nonzero. Returns the data slot. */
typedef int (*FITSParseProc)(File file, FITSHead fits, void **data, void *cdata);
void *ft_fileparse(File ifile, FITSParseProc callback, void *cdata) KELPA_NOTHROW;
/* Sets sync; returns the previous value, or -1 for a null header. */
int ft_sync(FITSHead fits, int x) KELPA_NOTHROW;

/* ==== Keyword value access ================================================================= */

/* Getters: the value of keyword name+n, or the default when absent. `card` (may be null, but
 * not for ft_headget) receives the card found or null. */
char *ft_headget(FITSHead fits, const char *name, int n, FITSCard *card) KELPA_NOTHROW; /* shared buffer */
int ft_headgetl(FITSHead fits, const char *name, int n, int ldefault, FITSCard *card) KELPA_NOTHROW;
int ft_headgeti(FITSHead fits, const char *name, int n, int idefault, FITSCard *card) KELPA_NOTHROW;
double ft_headgetr(FITSHead fits, const char *name, int n, double ddefault, FITSCard *card) KELPA_NOTHROW;
/* A new text (caller frees), a copy of sdefault, or null when absent and sdefault is null. */
char *ft_headgets(FITSHead fits, const char *name, int n, const char *sdefault, FITSCard *card) KELPA_NOTHROW;

/* Setters: rewrite the keyword's card in place, or create it next to its relatives or in front
 * of END. Return the card written, or null. */
FITSCard ft_headsetl(FITSHead fits, const char *name, int n, int lvalue, const char *comm,
                     int append) KELPA_NOTHROW;
FITSCard ft_headseti(FITSHead fits, const char *name, int n, int ivalue, const char *comm,
                     int append) KELPA_NOTHROW;
FITSCard ft_headsetr(FITSHead fits, const char *name, int n, double rvalue, int prec,
                     const char *comm, int append) KELPA_NOTHROW;
FITSCard ft_headsets(FITSHead fits, const char *name, int n, const char *svalue,
                     const char *comm, int append) KELPA_NOTHROW;

/* Inserters (after `here`, null: in front of END) and appenders (in front of END): always add a
 * card; return its slot, or null. HISTORY, COMMENT, CONTINUE or a blank name with n 0 make a
 * commentary card. */
FITSCard ft_headinsl(FITSHead fits, const char *name, int n, int lvalue, const char *comm,
                     FITSCard here) KELPA_NOTHROW;
FITSCard ft_headinsi(FITSHead fits, const char *name, int n, int ivalue, const char *comm,
                     FITSCard here) KELPA_NOTHROW;
FITSCard ft_headinsr(FITSHead fits, const char *name, int n, double dvalue, int prec,
                     const char *comm, FITSCard here) KELPA_NOTHROW;
FITSCard ft_headinss(FITSHead fits, const char *name, int n, const char *svalue,
                     const char *comm, FITSCard here) KELPA_NOTHROW;
FITSCard ft_headinsv(FITSHead fits, const char *name, int n, const char *vvalue,
                     const char *comm, FITSCard here) KELPA_NOTHROW;
FITSCard ft_headappl(FITSHead fits, const char *name, int n, int lvalue, const char *comm) KELPA_NOTHROW;
FITSCard ft_headappi(FITSHead fits, const char *name, int n, int ivalue, const char *comm) KELPA_NOTHROW;
FITSCard ft_headappr(FITSHead fits, const char *name, int n, double dvalue, int prec,
                     const char *comm) KELPA_NOTHROW;
FITSCard ft_headapps(FITSHead fits, const char *name, int n, const char *svalue,
                     const char *comm) KELPA_NOTHROW;
FITSCard ft_headappv(FITSHead fits, const char *name, int n, const char *vvalue,
                     const char *comm) KELPA_NOTHROW;
/* Deletes one card of keyword name+n; returns its slot (now the next card), or null. */
FITSCard ft_headdel(FITSHead fits, const char *name, int n) KELPA_NOTHROW;

/* ==== Header copy, merge and primary form ================================================== */
/* (declared with the descriptions) */

/* ==== HDU descriptions ===================================================================== */

/* Rebuilds basic, image and table from the cards. */
void ft_syncdata(FITSHead fits) KELPA_NOTHROW;
/* Stores the descriptions that are present back into the cards. */
void ft_synchead(FITSHead fits) KELPA_NOTHROW;
void ft_basicfree(FITSBasic basic) KELPA_NOTHROW;
void ft_imagefree(FITSImage image) KELPA_NOTHROW;
void ft_tablefree(FITSTable table) KELPA_NOTHROW;

/* ==== Data access and pixel conversion ===================================================== */

/* ==== Tcl binding ========================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* KELPA_H */
