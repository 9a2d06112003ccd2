/* kelpa.h -- the public interface of Kelpa: FITS headers, their descriptions and data units
 * through Tcl channels, usable from C and C++.
 *
 * Conventions of every routine below:
 *  - failures are reported by the result alone: a null pointer from routines that return a
 *    card, header, record, text or buffer; 0 or -1 from routines that return an int;
 *  - memory handed to the caller comes from the C allocator and is released with free();
 *  - the classic records and routines keep 32-bit integers (sizes, offsets, counts, keyword
 *    values); every record that holds a size or position has its exact 64-bit companion at its
 *    end, and the library works on those;
 *  - channels are passed in binary mode (-translation binary): the routines move bytes, and a
 *    translation or encoding would change them;
 *  - state is per thread: value texts returned by the getters stay valid until the next such
 *    call in the same thread, and the reason for a failure (ft_error) is the calling thread's.
 *    Different headers may be used on different threads at once; one header is used by one
 *    thread at a time.
 */
#ifndef KELPA_H
#define KELPA_H

#include <sys/types.h>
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
    FT_COMPLEX = 7, /* declared; nothing is written for the value */
    FT_WIDE = 8     /* value: pointer to long long (a 64-bit integer) */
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
FITSCard ft_cardsetw(FITSCard card, long long wvalue, const char *comm) KELPA_NOTHROW;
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
long long ft_cardgetw(FITSCard card) KELPA_NOTHROW; /* decimal, saturated to the 64-bit range */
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
    int seek;        /* channel position of the header's first byte; -1 unseekable; 0 memory;
                        -1 past 2^31 (seek64 holds it) */
    int data;        /* position of the first data byte (memory headers: acard x 80); -1 past
                        2^31 (data64 holds it) */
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
    /* -- exact positions: seek and data hold these when they fit 32 bits, else -1 -- */
    long long seek64; /* channel position of the header's first byte; -1 unseekable; 0 memory */
    long long data64; /* position of the first data byte */
    void *keys;       /* the keyword layer's table of full names (internal); null until a lookup
                         by full name builds it; dropped whenever the index is */
};

/* A new header: data null -> empty (bytes/80 slots, 36 when that is 0, END in slot 0);
 * data with bytes > 0 -> over the caller's block (never freed or grown); data with bytes <= 0
 * -> adopts the malloc'd buffer of |bytes|/80 slots. Release with ft_headfree. */
FITSHead ft_headinit(void *data, int bytes) KELPA_NOTHROW;
/* Drops one reference; at 0 frees index, descriptions, cards (when owned and freecards != 0),
 * the reference on primary and the header. */
void ft_headfree(FITSHead fits, int freecards) KELPA_NOTHROW;
/* Reads one header from the channel's position up to the block holding END (card1: n bytes
 * already taken from the channel, 0 <= n <= 2880). Leaves the channel at the first data byte
 * (a binary channel is read several blocks at a time; bytes past the header wait in its
 * input, as read-ahead does). Returns a new header, or null (nothing left allocated) on a
 * short read or bad arguments. */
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
long long ft_headgetw(FITSHead fits, const char *name, int n, long long wdefault,
                      FITSCard *card) KELPA_NOTHROW;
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
FITSCard ft_headsetw(FITSHead fits, const char *name, int n, long long wvalue, const char *comm,
                     int append) KELPA_NOTHROW;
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

/* A new, separately owned copy (own cards, mem 1, rfcount 1, descriptions decoded afresh,
 * an index only when fits had one, one more reference on fits->primary). Null fits gives an
 * empty header. Null only when memory runs out. Release with ft_headfree. */
FITSHead ft_headcopy(FITSHead fits) KELPA_NOTHROW;
/* A copy whose first card becomes SIMPLE = T (keeping its comment; a header of END alone gets
 * SIMPLE in front of END) and without one EXTVER, GCOUNT, PCOUNT, EXTEND, NEXTEND and INHERIT
 * card each. Its descriptions are those of the
 * unchanged copy; call ft_syncdata to match the new cards. */
FITSHead ft_primary(FITSHead fits) KELPA_NOTHROW;
/* A copy of fits1 (or of an empty header) with the cards of fits2 merged in: new keywords
 * after their numbered relatives or in front of END; commentary appended; an existing keyword
 * replaced in place when copy != 0, kept otherwise. fits2's END and leading SIMPLE/XTENSION
 * card are skipped. Descriptions decoded afresh. */
FITSHead ft_headmerge(FITSHead fits1, FITSHead fits2, int copy) KELPA_NOTHROW;
/* fits->primary = prim, and one more reference on prim; a primary already linked is not
 * released (the caller gives back any reference it owns). Nothing when either is null or when
 * prim is fits itself (such a header could never be released). */
void ft_primlink(FITSHead prim, FITSHead fits) KELPA_NOTHROW;
/* fits->cards = cards and nothing else; keeping acard, ncard, mem and index consistent is the
 * caller's task. */
void ft_setcards(FITSHead fits, FITSCard cards) KELPA_NOTHROW;

/* ==== HDU descriptions ===================================================================== */

/* Basic layout of an HDU, decoded from the cards by ft_syncdata. The derived sizes are
 * computed once, at load, with overflow checks. The classic fields hold 32-bit values: an
 * axis, count or row length beyond them saturates at 2147483647, and a data unit whose size
 * does not fit has -1 in datapixls, databytes and databloks. The 64-bit fields at the end hold
 * the exact values (-1 in the sizes only when they pass 2^63); the library's own routines use
 * them unless the 32-bit fields were edited to differ (a classic caller's edit counts). */
struct _FITSBasic {
    int simple;    /* SIMPLE = T: 1; F or absent: 0 */
    char *name;    /* "primary" when simple, else EXTNAME or "None"; owned */
    char *hduname; /* extensions: HDUNAME or "None"; null for a primary header; owned */
    int extn;      /* extensions: EXTVER, 0 when absent; 0 for a primary header */
    int bitpix;    /* BITPIX, 0 when absent */
    int naxes;     /* NAXIS, 0 when absent; 0..10 */
    int naxis[10]; /* naxis[k-1] = NAXISk (0 when absent) for k <= naxes; the rest 0 */
    int gcount;    /* GCOUNT, 1 when absent */
    int pcount;    /* PCOUNT, 0 when absent */
    int databytes; /* bytes of the data unit without fill; -1 when too large */
    int datapixls; /* elements of the data unit (random groups: without NAXIS1); -1 too large */
    int databloks; /* 2880-byte blocks the data unit occupies; -1 when too large */
    int row_bytes; /* NAXIS1 x bytes per element */
    /* -- exact values -- */
    long long naxis64[10];  /* NAXISk, exact */
    long long gcount64;     /* GCOUNT */
    long long pcount64;     /* PCOUNT */
    long long databytes64;  /* bytes of the data unit without fill; -1 beyond 2^63 */
    long long datapixls64;  /* elements of the data unit; -1 beyond 2^63 */
    long long databloks64;  /* blocks of the data unit; -1 beyond 2^63 */
    long long row_bytes64;  /* NAXIS1 x bytes per element */
};

/* An affine two-dimensional transform: (x, y) -> (x, y, 1) . fwd. */
struct _FITSLinWCS {
    int has_wcs;      /* 1 when any of the six keywords was present; a store writes all six */
    double fwd[3][2]; /* [0][0] K1_1, [0][1] K1_2, [1][0] K2_1, [1][1] K2_2, [2][0] V1, [2][1] V2 */
    double rev[3][2]; /* the inverse, same layout; all 0 when fwd is (nearly) singular */
};

/* Pixel scaling, blank value and linear transforms of a primary HDU or IMAGE extension. */
struct _FITSImage {
    int has_bscale;         /* 1 when dbscale != 1.0 at load */
    double dbscale;         /* BSCALE, 1.0 when absent */
    int has_bzero;          /* 1 when dbzero != 0.0 at load */
    double dbzero;          /* BZERO, 0.0 when absent */
    int has_blank;          /* 1 when a BLANK card is present */
    int blank;              /* BLANK, 0 when absent */
    struct _FITSLinWCS log; /* logical: LTMi_j, LTVi */
    struct _FITSLinWCS det; /* detector: DTMi_j, DTVi */
    struct _FITSLinWCS amp; /* amplifier: ATMi_j, ATVi */
};

/* One column of a table. Strings are owned by the column and may be null. */
struct _FITSTCol {
    int type;      /* type letter as a character code; 'A' for every ASCII-table column */
    int n;         /* repeat count: elements in the field */
    int size;      /* bytes per element; ASCII tables: the width w of TFORMn */
    int width;     /* bytes of the field in a row */
    int offset;    /* byte offset of the field in the row; ASCII without TBCOLn: -1 */
    char *format;  /* printf format for one element (binary: ft_format; ASCII: by TFORMn) */
    char *vla;     /* P/Q descriptor columns rPt(max): the whole TFORMn text; else null */
    int vla_type;  /* descriptor columns: the element letter; else 0 */
    int vla_max;   /* descriptor columns: the maximum element count; else 0 */
    int heap;      /* 1 for a bare P/Q descriptor without (max); else 0 */
    char *name;    /* TTYPEn, or null */
    char *unit;    /* TUNITn, or null */
    char *disp;    /* TDISPn of a binary table, or null */
    int prec;      /* decimals d of TFORMn (binary 'A': the w of rAw, else the repeat) */
    int has_scale; /* 1 when a TSCALn card is present */
    double scale;  /* TSCALn, 1.0 when absent */
    int has_zero;  /* 1 when a TZEROn card is present */
    double zero;   /* TZEROn, 0.0 when absent */
    int scaled;    /* has_scale or has_zero */
    int has_blank; /* 1 when a TNULLn card is present */
    char *ablank;  /* TNULLn value text, or null */
    double dblank; /* binary tables: TNULLn as a number (0 when none); ASCII tables: 0 */
};

/* Columns of an ASCII (XTENSION 'TABLE') or binary ('BINTABLE', 'A3DTABLE', '3DTABLE')
 * table. */
struct _FITSTable {
    int tabtype;  /* 1: ASCII table; 0: binary table */
    int tfields;  /* TFIELDS, 1..999: the number of columns */
    FITSTCol col; /* tfields column records; column n is col[n-1]; owned */
    long long theap; /* binary tables: byte offset of the heap from the start of the data unit
                        (THEAP, or NAXIS1 x NAXIS2 when absent); ASCII tables: 0 */
};

/* Releases and rebuilds basic, image and table from the cards; any may come back null (basic:
 * NAXIS outside 0..10; image: neither primary nor IMAGE; table: not a table or unusable). */
void ft_syncdata(FITSHead fits) KELPA_NOTHROW;
/* Stores the descriptions that are present back into the cards (basic, then image, then
 * table, which stores basic again). Does not reload them. */
void ft_synchead(FITSHead fits) KELPA_NOTHROW;

/* A new basic description of the header, or null (null header, NAXIS outside 0..10, no
 * memory). Release with ft_basicfree. */
FITSBasic ft_basicloadhead(FITSHead fits) KELPA_NOTHROW;
/* Writes SIMPLE = T (only when simple), BITPIX, NAXIS, NAXISk for k up to the NAXIS the cards
 * held before (deleting those beyond naxes), GCOUNT and PCOUNT. Missing cards are created
 * where the header can grow. */
void ft_basicstorhead(FITSHead fits, FITSBasic basic) KELPA_NOTHROW;
/* Frees the record and its strings; null is allowed. */
void ft_basicfree(FITSBasic basic) KELPA_NOTHROW;

/* A new image description, or null when the header has no basic description or is neither
 * primary (SIMPLE = T) nor an XTENSION = 'IMAGE' extension. Release with ft_imagefree. */
FITSImage ft_imageloadhead(FITSHead fits) KELPA_NOTHROW;
/* Writes BLANK (when has_blank and BITPIX > 0), BZERO, BSCALE (when their flags are set) and
 * the six keywords of each transform whose has_wcs is set (log, amp, det), reals with 7
 * digits. */
void ft_imagestorhead(FITSHead fits, FITSImage image) KELPA_NOTHROW;
void ft_imagefree(FITSImage image) KELPA_NOTHROW; /* null is allowed */
/* Inverts the affine map `in` into `out`: 1, or 0 (out untouched) when the determinant is 0
 * or below 1e-15 of the sum of the magnitudes of its two products. */
int ft_inverse(double in[3][2], double out[3][2]) KELPA_NOTHROW;

/* A new table description, or null when XTENSION names no table, TFIELDS is outside 1..999,
 * a TFORMn of n <= TFIELDS is missing, a binary row cannot be described in 32 bits (negative
 * repeat, field or row of 2^31 bytes or more), or memory runs out. Builds the keyword index.
 * Binary columns: offsets follow TFORM order; descriptors rPt(max) and bare rPt are two 'J'
 * (8 bytes), rQt(max) and rQt two 'K' (16 bytes); a bare one has heap 1. A binary 'A' column's
 * prec is the w of rAw, else its repeat. ASCII columns: offset TBCOLn - 1 (-1 when absent or
 * below 1), width up to the next column's offset (the last: NAXIS1, or 0 without a basic
 * description), and a format from the TFORMn letter: Aw "%w.ws", Iw "%wd", Fw.d "%w.df",
 * Ew.d and Dw.d "%w.de", any other "%ws". Release with ft_tablefree. */
FITSTable ft_tableloadhead(FITSHead fits) KELPA_NOTHROW;
/* Stores the header's basic description; columns are never written back. */
void ft_tablestorhead(FITSHead fits, FITSTable table) KELPA_NOTHROW;
/* Frees the columns' strings, the column array and the record; null is allowed. */
void ft_tablefree(FITSTable table) KELPA_NOTHROW;
/* A new printf format "%w.p<conv>" for one element of the column (TDISPn, when present,
 * overrides letter, width and decimals); caller frees. Null for a null column. */
char *ft_format(FITSTCol col) KELPA_NOTHROW;
/* The printf conversion for a type or display letter, a shared constant: 'A' "s";
 * 'B' 'U' 'V' "u"; 'C' 'D' 'E' 'F' 'G' 'M' "f"; 'I' 'J' "d"; 'K' "lld"; 'L' "c";
 * 'O' "o"; 'P' 'X' 'Z' "x"; any other letter "s" (printed as text, as the field's bytes are
 * not a number of a known kind). Never null. */
const char *ft_formattyp(char c) KELPA_NOTHROW;
/* Bytes per element of a TFORM letter or BITPIX code: A B L X 8 4104: 1; I U 16 4112: 2;
 * E F J V 32 -32 4128: 4; C D K P 64 -64: 8; M Q: 16; anything else 0. */
int ft_sizeof(int c) KELPA_NOTHROW;

/* ==== Data access and pixel conversion ===================================================== */

/* -- Data units on channels, byte order -- */
/* The data unit of an HDU follows its header: basic->databloks blocks of 2880 bytes, the first
 * basic->databytes of them data (big-endian elements), the rest fill (zeros; blanks in an ASCII
 * table). The routines below read from and write to the channel's current position and never
 * open, configure or flush it. They refuse, before any I/O, a header without a basic
 * description or whose data sizes are negative (too large to describe), span 2^31 bytes or
 * more, or (for reading and writing) disagree with BITPIX. */

/* Moves ifile past the data unit, fill included. With ofile null, a header read from a
 * seekable channel (seek != -1) and data present: one relative seek; returns the position it
 * reports. Otherwise reads the blocks in chunks of at most 500 and writes what was read to
 * ofile when given; returns 0, or -1 when fewer bytes could be read than the unit holds or a
 * write failed. Returns 0, touching nothing, when there are no data or a channel or header is
 * null; -1 for a refused header. */
off_t ft_dataskip(File ifile, FITSHead fits, File ofile) KELPA_NOTHROW;
/* Seeks sfile to the header's data position. 1 when the channel then reports a position, 0
 * when it reports none, -1 for a null argument. */
int ft_dataseek(File sfile, FITSHead fits) KELPA_NOTHROW;
/* Reads the data unit. pixtype 0: the file's bytes as they stand, fill included; -1: the
 * HDU's own BITPIX; else a pixel type code (8, 16, 32, -32, -64, 4104, 4112, 4128): datapixls
 * elements of that type in host order, scaled by BSCALE and BZERO when the image has them (a
 * table HDU is not scaled). The result is dataptr when given (it must hold databloks x 2880
 * bytes for pixtype 0, datapixls elements otherwise, and keeps what a failed read put in it),
 * else a new zero-filled buffer of datapixls x element bytes rounded up to whole blocks
 * (non-null even when empty), which the caller frees. The channel is left after the fill.
 * The bytes are those the channel gives (its translation, encoding and stacked transforms
 * apply); a plain blocking binary channel is read past its buffer once that is used up, with
 * no read-ahead. Null when the channel gives fewer than databytes bytes (a file may end inside the fill),
 * for an unknown pixtype, for a conversion from a BITPIX other than 8, 16, 32, -32, -64, for a
 * refused header, or when memory runs out. */
void *ft_dataread(File file, FITSHead fits, void *dataptr, int pixtype) KELPA_NOTHROW;
/* Writes datapixls elements of type pixtype (as for ft_dataread) from data in file form,
 * then fill to the end of the block: blanks for an ASCII table (a table description with
 * tabtype 1), zeros otherwise. When the element widths of pixtype and BITPIX agree (and
 * pixtype is not 0) data itself is converted and put into file byte order. pixtype 0 writes
 * the bytes unchanged. 1 written; 0 for a failed write, null arguments (data may be
 * null only without data) or the refusals of ft_dataread. */
int ft_datawrite(File file, FITSHead fits, void *data, int pixtype) KELPA_NOTHROW;
/* Reverse the bytes of each 2-, 4- or 8-byte element of nbytes bytes of from into to (to may
 * equal from). Bytes after the last whole element are copied unchanged. */
void swap2(char *to, char *from, int nbytes) KELPA_NOTHROW;
void swap4(char *to, char *from, int nbytes) KELPA_NOTHROW;
void swap8(char *to, char *from, int nbytes) KELPA_NOTHROW;
/* Brings n bytes of elements of BITPIX type (16, 32, -32, -64 reordered; 8 and others copied)
 * between file order and host order, from into to (may be equal). Returns to, or null when to
 * or from is null. */
void *ft_dataswap(void *to, void *from, int n, int type) KELPA_NOTHROW;

/* -- Pixel conversion -- */
/* The unsigned element types. _ulong is 32 bits wide, like _uint, whatever the width of long. */
typedef unsigned char _uchar;
typedef unsigned short _ushort;
typedef unsigned int _uint;
typedef unsigned int _ulong;

/* The ten element types in table order (index 0 to 9): the letter that names the conversion
 * routines and the C element type. l and w are 32-bit elements that behave exactly like i and
 * v. KELPA_PIXEL_TYPES(X, extra...) expands to X(letter, type, extra...) for each of them. */
/* clang-format off */
#define KELPA_PIXEL_TYPES(X, ...) \
    X(c, signed char, __VA_ARGS__) \
    X(s, short,       __VA_ARGS__) \
    X(i, int,         __VA_ARGS__) \
    X(l, int,         __VA_ARGS__) \
    X(r, float,       __VA_ARGS__) \
    X(d, double,      __VA_ARGS__) \
    X(t, _uchar,      __VA_ARGS__) \
    X(u, _ushort,     __VA_ARGS__) \
    X(v, _uint,       __VA_ARGS__) \
    X(w, _ulong,      __VA_ARGS__)
/* clang-format on */

/* KELPA_PIXEL_PAIRS(X) expands to X(dletter, dtype, sletter, stype) for all 100 ordered pairs,
 * row by row (destination) and within a row by source, both in table order. A macro cannot
 * expand inside its own expansion, so the walk over the sources is deferred to the rescan that
 * KELPA_PP_EVAL_ makes. */
#define KELPA_PP_EMPTY_()
#define KELPA_PP_EVAL_(...)        __VA_ARGS__
#define KELPA_PIXEL_TYPES_AGAIN_() KELPA_PIXEL_TYPES
#define KELPA_PIXEL_ROW_(dl, dt, X)                                                                \
    KELPA_PIXEL_TYPES_AGAIN_ KELPA_PP_EMPTY_()()(KELPA_PIXEL_COL_, X, dl, dt)
#define KELPA_PIXEL_COL_(sl, st, X, dl, dt) X(dl, dt, sl, st)
#define KELPA_PIXEL_PAIRS(X)                KELPA_PP_EVAL_(KELPA_PIXEL_TYPES(KELPA_PIXEL_ROW_, X))

/* A conversion routine: acht + destination letter + source letter (achtsd: double into short).
 * Converts npix elements of v2 into v1. hasscale 0: plainly; otherwise x * bscale + bzero when
 * direction is non-zero (reading, stored to physical) and (x - bzero) / bscale when it is 0
 * (writing), in double precision without fused multiply-add. Into float: rounded to nearest.
 * Into an integer type: integers (unscaled) wrap modulo 2^width; reals truncate toward zero and
 * saturate to signed 32 bits (NaN gives -2^31), of which 8- and 16-bit types keep the low bits
 * and v and w the bit pattern, except that from 2^31 up v and w saturate at 4294967295. v1 may
 * start at v2 when its elements are at least as wide (the elements then run from the last
 * down); otherwise the arrays must not overlap. Nothing is done when npix <= 0. No allocation. */
typedef void (*vector)(void *v1, const void *v2, int npix, int direction, int hasscale,
                       double bscale, double bzero) KELPA_NOTHROW;
#define KELPA_ACHT_DECLARE_(dl, dt, sl, st)                                                        \
    void acht##dl##sl(void *v1, const void *v2, int npix, int direction, int hasscale,             \
                      double bscale, double bzero) KELPA_NOTHROW;
KELPA_PIXEL_PAIRS(KELPA_ACHT_DECLARE_)
/* The hundred routines: matrix[destination index][source index]. Constant. */
extern const vector matrix[10][10];
/* Converts npix elements of v2 (pixel type code type2) into v1 (code type1) with the routine of
 * matrix, passing the other arguments on. Codes: 8 and 4104 _uchar, 16 short, 4112 _ushort,
 * 32 int, 4128 _uint, -32 float, -64 double. Touches nothing when either code is another. */
void ft_acht(int type1, void *v1, int type2, const void *v2, int npix, int direction, int hasscale,
             double bscale, double bzero) KELPA_NOTHROW;

/* ==== Why a call failed ===================================================================== */

/* The reason for the last failure of a routine that reads, writes, verifies or edits (headers
 * read, data transferred, keywords set by full name ...), kept per thread. Such a routine sets
 * it to FT_ENONE when it succeeds. */
enum {
    FT_ENONE = 0,      /* no failure */
    FT_EEOF = 1,       /* the channel was at its end: no byte of a header */
    FT_EHEADTRUNC = 2, /* the channel ended inside a header */
    FT_ENOEND = 3,     /* the header has no END card (blocks that are not header text follow) */
    FT_ENOTFITS = 4,   /* the bytes are not a FITS header */
    FT_EDATATRUNC = 5, /* the channel ended inside a data unit */
    FT_ETOOBIG = 6,    /* a size beyond what can be described (or held in memory) */
    FT_EIO = 7,        /* the channel reported an error (Tcl_GetErrno tells which) */
    FT_ENOMEM = 8,     /* memory ran out */
    FT_EBADHEAD = 9,   /* the header does not describe its data unit (NAXIS, BITPIX ...) */
    FT_EBADKEY = 10,   /* a name that is neither an 8-character keyword nor a HIERARCH name */
    FT_EBADVALUE = 11, /* a value FITS cannot hold (NaN, infinity, bytes outside ASCII) */
    FT_ENOKEY = 12,    /* a keyword named as a position is absent */
    FT_ENOROOM = 13,   /* the header's cards cannot grow (a caller's block) */
    FT_EBADDATA = 14,  /* data that cannot be decoded (a damaged compressed tile) */
    FT_EARG = 15       /* an argument out of range, or null where one is needed */
};
/* The reason for this thread's last failure, FT_ENONE after a success. */
int ft_error(void) KELPA_NOTHROW;
/* A short lower-case text for a reason ("header has no END card"); never null. */
const char *ft_strerror(int code) KELPA_NOTHROW;

/* ==== Keywords by full name ================================================================= */
/* The keyword layer, beside the classic routines: keywords named in full and matched
 * case-insensitively (an 8-character keyword, or a HIERARCH name given with or without the
 * word HIERARCH, blanks between its tokens normalised), string values of any length (CONTINUE
 * cards), integers of any length, free-format values.
 *
 * Reading. A card is a value card when bytes 9-10 are "= " (a HIERARCH card: when a '=' follows
 * its name), unless its name is COMMENT, HISTORY, CONTINUE or blank. The value may start
 * anywhere after the indicator. A string continues while its text ends (before trailing
 * blanks) in '&' and the next card conforms: "CONTINUE" and two blanks, then a complete quoted
 * string anywhere, then only blanks or a '/' comment. Each '&' that asks for more is dropped;
 * the comments of the cards are joined with one blank, each without its outer blanks. A
 * CONTINUE card that continues nothing is commentary (name CONTINUE). Trailing blanks of a
 * string are not kept, so an all-blank string reads as "".
 *
 * State: the first lookup by full name builds a table of names in the header (FITSHead.keys),
 * which every insert or delete of cards drops; a caller who writes card bytes directly (other
 * than through the library's routines) and renames a card must call ft_headindex or insert or
 * delete a card before the next lookup. */

/* What the typed getters report (their *found, or their result). */
enum {
    FT_KEYTYPE = -1,  /* present, but its value is of another kind or absent (ft_error:
                         FT_EBADVALUE) */
    FT_KEYABSENT = 0, /* no keyword of that name (FT_ENOKEY), or a name no card holds
                         (FT_EBADKEY) */
    FT_KEYFOUND = 1,  /* the value */
    FT_KEYRANGE = 2   /* a value of that kind beyond the type's range, saturated (FT_ETOOBIG) */
};

typedef struct _FITSKey {
    FITSType type;  /* FT_UNKNOWN: no value; FT_LOGICAL, FT_INTEGER (any length), FT_REAL,
                       FT_STRING, FT_COMPLEX; FT_VALUE: a value text that is none of these;
                       FT_COMMENT: a commentary card (no value indicator) */
    char name[80];  /* the name, upper case: an 8-character keyword without trailing blanks, or
                       a HIERARCH name without the word HIERARCH, one blank between tokens */
    int hierarch;   /* 1 for a HIERARCH card */
    char *value;    /* owned: strings unquoted, doubled quotes undone, trailing blanks removed,
                       CONTINUE pieces joined; logicals "T" or "F"; numbers and complex values
                       as written; "" for no value; commentary cards: bytes 9-80 without
                       trailing blanks */
    char *comment;  /* owned: the comment (continuation cards' comments joined), or "" */
    int slot;       /* slot of its first card */
    int ncards;     /* cards it takes: 1 + its CONTINUE cards */
} FITSKey;

/* Checks and normalises a keyword name for writing into norm (size bytes; 80 suffice): 8 for
 * an 8-character keyword (A-Z, 0-9, '_', '-'; lower case taken as upper case; blank is the
 * blank keyword), 1 for a HIERARCH name (given with the word HIERARCH, longer than 8
 * characters, or of several tokens; tokens of printable characters other than = ' and /; at
 * most 68 characters normalised), 0 (FT_EBADKEY) for neither. */
int ft_keyname(const char *name, char *norm, int size) KELPA_NOTHROW;
/* The first keyword of that name: 1 (key filled; release with ft_keyclear), 0 absent
 * (FT_ENOKEY), -1 not a keyword name (FT_EBADKEY) or out of memory. Lookups also take short
 * names that ft_keyname refuses (any printable characters), as cards written elsewhere hold
 * them. A key passed in must be zeroed or hold what an earlier call filled. */
int ft_keyfind(FITSHead fits, const char *name, FITSKey *key) KELPA_NOTHROW;
/* The keyword whose first card is at slot, or the first one after it (continuation cards are
 * part of the keyword before them): the slot after it, for the next call, or -1 past the last
 * card (key untouched). Walks every card, commentary and END included. */
int ft_keynext(FITSHead fits, int slot, FITSKey *key) KELPA_NOTHROW;
/* Releases what a FITSKey owns and empties it; a second call is harmless. */
void ft_keyclear(FITSKey *key) KELPA_NOTHROW;

/* Typed values of a key filled by ft_keyfind or ft_keynext, into *v (untouched unless found):
 * FT_KEYFOUND, FT_KEYRANGE (saturated: integers at the 64-bit limits, reals at +-DBL_MAX),
 * FT_KEYTYPE. Reals take E or D exponents and integers too; a logical is 1 (T) or 0 (F). */
int ft_keyvall(const FITSKey *key, int *v) KELPA_NOTHROW;
int ft_keyvalw(const FITSKey *key, long long *v) KELPA_NOTHROW;
int ft_keyvalr(const FITSKey *key, double *v) KELPA_NOTHROW;
int ft_keyvalc(const FITSKey *key, double *re, double *im) KELPA_NOTHROW;
/* An integer of any length in plain decimal (no '+', no leading zeros, "0" for zero): a new
 * string (caller frees), or null when the key holds no integer. */
char *ft_keyvaln(const FITSKey *key) KELPA_NOTHROW;

/* Typed values of the first keyword of that name, or dflt when there is none of that kind;
 * *found (may be null) receives the code. ft_keygets: strings only; a new string (caller frees),
 * a copy of dflt, or null. ft_keygetc: the code, with *re and *im set when found. ft_keygetn:
 * an integer of any length in plain decimal, as ft_keyvaln; null when none. */
int ft_keygetl(FITSHead fits, const char *name, int dflt, int *found) KELPA_NOTHROW;
long long ft_keygetw(FITSHead fits, const char *name, long long dflt, int *found) KELPA_NOTHROW;
double ft_keygetr(FITSHead fits, const char *name, double dflt, int *found) KELPA_NOTHROW;
char *ft_keygets(FITSHead fits, const char *name, const char *dflt, int *found) KELPA_NOTHROW;
int ft_keygetc(FITSHead fits, const char *name, double *re, double *im) KELPA_NOTHROW;
char *ft_keygetn(FITSHead fits, const char *name, int *found) KELPA_NOTHROW;

/* Where ft_keyset puts a keyword. */
enum { FT_KEEP = 0, FT_AFTER = 1, FT_BEFORE = -1 };
/* Writes a keyword by full name. FT_KEEP: in place when it is present (all its cards replaced;
 * a present keyword keeps its form, HIERARCH or not); a new one goes after its numbered
 * relative with the next lower number (NAXIS3 after NAXIS2, or after NAXIS), else before the
 * one with the next higher number, else into the first of the reserved blank cards in front of
 * END (the run of all-blank cards right before it), else in front of END. FT_AFTER or
 * FT_BEFORE: after or before the keyword `rel` (all its cards), a present keyword moving there.
 * Any growth first uses up reserved blank cards, then grows the header by whole blocks.
 * type and value: FT_LOGICAL (int *), FT_INTEGER (int *), FT_WIDE (long long *), FT_REAL
 * (double *; prec >= 0: digits after the point, laid out as ft_headsetr does; negative: the
 * fewest digits that read back exactly), FT_COMPLEX (double[2], prec as for reals),
 * FT_STRING (printable text of any length; trailing blanks are dropped), FT_VALUE (a logical,
 * integer of any length, real or complex value text, written as it stands), FT_UNKNOWN (no
 * value; value may be null), FT_COMMENT (commentary names only: COMMENT, HISTORY, blank; adds
 * cards of 72 characters of text, never in place). Names are written upper case: HIERARCH
 * cards as "HIERARCH NAME = value", "HIERARCH NAME= value" when that lets the value fit.
 * Strings that do not fit on one card take CONTINUE cards: pieces of at most 67 characters and
 * an '&', a doubled quote never split; the comment after the last piece, on cards of its own
 * ('&' pieces, then '') when it does not fit there, split at blanks. A one-card value cuts a
 * longer comment at the card's end. comm: null for none, FT_Comment to keep the present one,
 * else printable text. Returns the slot of the keyword's first card, or -1 with nothing
 * changed (ft_error: FT_EBADKEY a bad name, a commentary name with a value, or CONTINUE;
 * FT_EBADVALUE NaN, infinity, bytes outside printable ASCII, an FT_VALUE text that is no
 * value, a value that does not fit beside its name; FT_ENOKEY rel absent; FT_ENOROOM a
 * caller's block that is full; FT_ENOMEM; FT_EARG a null or bad argument). */
int ft_keyset(FITSHead fits, const char *name, FITSType type, const void *value, int prec,
              const char *comm, int where, const char *rel) KELPA_NOTHROW;
/* Removes the first keyword of that name (every one when all != 0) with its continuation
 * cards: the number of keywords removed, or -1 for a name that is no keyword name. The name
 * CONTINUE removes only CONTINUE cards that continue nothing. */
int ft_keydel(FITSHead fits, const char *name, int all) KELPA_NOTHROW;

/* ==== Checksums and verification ============================================================ */
/* The CHECKSUM and DATASUM keywords: the 32-bit ones' complement sum of the big-endian words of
 * an HDU, and its 16-character encoding. DATASUM holds the data unit's sum (fill included) as a
 * string of decimal digits; CHECKSUM holds, in fixed format (quotes in columns 11 and 28), the
 * encoding of the complement of the header's sum plus the data sum, which makes the whole HDU
 * sum to negative zero (0xffffffff). */

/* The ones' complement sum of sum and the big-endian 32-bit words of nbytes bytes (a tail of
 * fewer than 4 bytes counts as if padded with zeros). Chunks of whole words may be summed one
 * after the other, each call given the sum of the ones before. Returns sum when bytes is null
 * or nbytes 0. No allocation; runs at memory speed (vectorised where the processor allows). */
unsigned int ft_checksum(const void *bytes, size_t nbytes, unsigned int sum) KELPA_NOTHROW;
/* The 16-character ASCII encoding (digits and letters only) of sum, or of its complement when
 * complement != 0, into ascii: 17 bytes, NUL-terminated. Nothing when ascii is null. */
void ft_sumencode(unsigned int sum, int complement, char *ascii) KELPA_NOTHROW;
/* The sum that a 16-character encoding stands for (complemented back when complement != 0): the
 * inverse of ft_sumencode. A text shorter than 16 counts as padded with '0'; null gives 0. */
unsigned int ft_sumdecode(const char *ascii, int complement) KELPA_NOTHROW;
/* The sum of the header's blocks as ft_headwrite writes them (storing the descriptions first
 * when sync is set, as the write would). 0 for a null header. */
unsigned int ft_headsum(FITSHead fits) KELPA_NOTHROW;
/* Sets DATASUM to datasum (the sum of the data unit that goes with the header) and then
 * CHECKSUM, so that the HDU verifies. Cards present are rewritten in place; missing ones are
 * added in front of END, CHECKSUM first. Comments: "HDU checksum", "data unit checksum" (no
 * time stamp, so that the same HDU always gives the same bytes). Descriptions are stored first
 * when sync is set. 1, or 0 with nothing changed (ft_error: FT_ENOROOM for a caller's block
 * without room for the missing cards, FT_ENOMEM, FT_EARG). */
int ft_headchecksum(FITSHead fits, unsigned int datasum) KELPA_NOTHROW;
/* After an edit of the header: when it holds CHECKSUM, sets CHECKSUM anew from the header and
 * the stored DATASUM (read no data), so that the HDU verifies again whenever DATASUM is the
 * data's true sum. Without DATASUM, only an HDU without data (its data sum is 0) is updated.
 * 1 updated; 0 nothing to update (no CHECKSUM, or DATASUM absent with data, blank or not a
 * number: the data must be summed, then ft_headchecksum); -1 for a null header (FT_EARG). */
int ft_headresum(FITSHead fits) KELPA_NOTHROW;
/* ft_dataread, ft_dataskip and ft_datawrite that also give the data sum of the unit's file
 * bytes (fill included, whatever pixtype) in *datasum when it is not null, from the same pass
 * over the bytes: each chunk is summed as it is read, copied or written. Results and failures
 * are those of the plain routines; *datasum is then the sum of the bytes that were moved (a
 * file that ends inside the fill: the bytes it holds). ft_dataskipsum with datasum reads the
 * unit (no seek), which is how a data sum is had from a channel alone. */
void *ft_datareadsum(File file, FITSHead fits, void *dataptr, int pixtype,
                     unsigned int *datasum) KELPA_NOTHROW;
off_t ft_dataskipsum(File ifile, FITSHead fits, File ofile, unsigned int *datasum) KELPA_NOTHROW;
int ft_datawritesum(File file, FITSHead fits, void *data, int pixtype,
                    unsigned int *datasum) KELPA_NOTHROW;

/* Status of a CHECKSUM or DATASUM keyword in FITSVerify. */
enum {
    FT_SUMOK = 1,      /* present and right */
    FT_SUMBAD = 0,     /* present and wrong (DATASUM: also a value that is no decimal number) */
    FT_SUMABSENT = -1, /* absent, or blank (the value is declared unknown) */
    FT_SUMUNKNOWN = -2 /* CHECKSUM present, its sum not to be had: the header was read without
                          blocks of HISTORY past its 25th block (ft_headread), or may have been
                          (a channel without positions, and the sum is wrong), and the channel
                          cannot seek back to them */
};
/* Structural faults of an HDU (FITSVerify.faults, bits). */
enum {
    FT_VNOEND = 1 << 0,     /* the last card in use is not END */
    FT_VHEADFILL = 1 << 1,  /* the cards after END in its block are not all blank */
    FT_VHEADCHARS = 1 << 2, /* a card in use holds a byte outside printable ASCII */
    FT_VKEYS = 1 << 3,      /* a mandatory keyword is missing, out of place or has a bad value */
    FT_VNODATA = 1 << 4,    /* the header does not describe its data unit: nothing was read */
    FT_VTRUNC = 1 << 5,     /* the channel ended inside the data unit (data or fill) */
    FT_VFILL = 1 << 6       /* a fill byte of the data unit is not 0 (blank in an ASCII table) */
};
/* What ft_hduverify found in one HDU. */
typedef struct _FITSVerify {
    int checksum;         /* CHECKSUM: FT_SUMOK, FT_SUMBAD, FT_SUMABSENT or FT_SUMUNKNOWN */
    int datasum;          /* DATASUM: FT_SUMOK, FT_SUMBAD or FT_SUMABSENT */
    unsigned int hsum;    /* sum of the header's blocks, as read */
    unsigned int dsum;    /* sum of the data unit's bytes read, fill included */
    unsigned int hdusum;  /* hsum + dsum: 0xffffffff when the HDU verifies */
    unsigned int stored;  /* DATASUM's value when it is a number, else 0 */
    int faults;           /* FT_V... bits of the structural faults found, 0 for none */
    long long unitbytes;  /* bytes of the data unit, fill included, as the header describes */
    long long readbytes;  /* bytes of it read */
    char fault[96];       /* the first structural fault found, a short text; "" for none */
} FITSVerify;
/* Verifies one HDU whose header has been read (the channel at its first data byte): reads the
 * data unit in one pass (leaving the channel after it), and fills v: the header's structure
 * (END, blank fill after it, printable cards, the mandatory keywords in order: SIMPLE or
 * XTENSION, BITPIX, NAXIS, NAXISn, then PCOUNT, GCOUNT for an extension and TFIELDS for a
 * table, TFORMn present (TBCOLn for an ASCII table)), the data unit whole with its fill zero
 * (blank for an ASCII table), the sums, and the status of CHECKSUM and DATASUM. 1 when nothing
 * is wrong (keywords that are absent are not wrong), 0 when v reports a fault or a wrong sum,
 * -1 when the HDU could not be read through: null argument (FT_EARG), a header that does not
 * describe its data unit (FT_EBADHEAD, with FT_VNODATA; the channel is not moved), a channel
 * error (FT_EIO) or no memory (FT_ENOMEM); v then holds what was found before. A data unit cut
 * short by the channel's end is a finding (FT_VTRUNC), not a failure. */
int ft_hduverify(File file, FITSHead fits, FITSVerify *v) KELPA_NOTHROW;

/* ==== Tile-compressed images ================================================================ */
/* An image stored as a binary table of compressed tiles (XTENSION 'BINTABLE' with ZIMAGE = T),
 * read as the image it holds. Tiles coded with RICE_1 (also named RICE_ONE; any BLOCKSIZE, a
 * BYTEPIX of 1, 2 or 4), GZIP_1, GZIP_2, PLIO_1, HCOMPRESS_1 (smoothed when its SMOOTH
 * parameter is set) or NOCOMPRESS are decoded; tiles kept in a GZIP_COMPRESSED_DATA or
 * UNCOMPRESSED_DATA column instead are read from there. Floating-point images stored as scaled
 * integers (ZSCALE and ZZERO per tile or as keywords) come back by their ZQUANTIZ method
 * (NO_DITHER, SUBTRACTIVE_DITHER_1, SUBTRACTIVE_DITHER_2 with ZDITHER0), with NaN for the pixels
 * that hold ZBLANK (column or keyword). Lossy tiles of integer images are held at the limits of
 * their type. Images of ZBITPIX 8, 16, 32, -32 and -64 with ZNAXIS 0 to 10 are read;
 * NULL_PIXEL_MASK is not used.
 *
 * The readers take the header of the table (as ft_headread gives it) and the channel at the
 * first byte of its data unit, read what they need of the unit, and leave the channel after
 * it (fill included) when they succeed. The result is in FITS order (axis 1 fastest), in
 * pixtype as for ft_dataread: -1 the image's own ZBITPIX, else 8, 16, 32, -32, -64, 4104,
 * 4112 or 4128, converted and scaled by the image's BSCALE and BZERO exactly as ft_dataread
 * converts a plain image of that BITPIX; 0 the image's stored values, in ZBITPIX's own type
 * (host order) without BSCALE and BZERO. threads > 1 decodes the tiles on up to
 * that many threads (the caller's among them; at most 64, never more than there are tiles),
 * each with its own scratch memory; 0 or 1 decodes them on the calling thread. The pixels are
 * the same whatever the number of threads. Failures give null and say why in ft_error:
 * FT_EBADHEAD (no usable tile-compressed image: missing or contradictory Z keywords, an unknown
 * ZCMPTYPE or ZQUANTIZ, fewer rows than tiles), FT_EDATATRUNC (the channel ends inside the
 * data), FT_EBADDATA (a tile that does not decode to exactly its pixels, or an array outside
 * the heap), FT_ETOOBIG, FT_ENOMEM, FT_EIO, FT_EARG (before any input). A caller's buffer may
 * then hold part of the image; where the channel stands is then unspecified. */

/* 1 when the header is that of a tile-compressed image, else 0. */
int ft_tileimage(FITSHead fits) KELPA_NOTHROW;
/* A new header of the image it holds, which the caller releases with ft_headfree: SIMPLE
 * (from ZSIMPLE) and EXTEND and BLOCKED (from ZEXTEND, ZBLOCKED) for an image that was a
 * primary array, else XTENSION, PCOUNT and GCOUNT (from ZTENSION, ZPCOUNT, ZGCOUNT; 'IMAGE', 0
 * and 1 when absent); BITPIX, NAXIS and NAXISn from ZBITPIX, ZNAXIS and ZNAXISn; CHECKSUM and
 * DATASUM from ZHECKSUM and ZDATASUM; then every other card in its order, except the table's
 * structure (NAXIS1, TFIELDS, TTYPEn, TFORMn ...), its own CHECKSUM and DATASUM, the
 * compression's keywords (ZIMAGE, ZCMPTYPE, ZTILEn, ZNAMEi, ZVALi, ZQUANTIZ, ZDITHER0, ZBLANK,
 * ZSCALE, ZZERO, ZMASKCMP) and EXTNAME = 'COMPRESSED_IMAGE'. Renamed cards keep their value
 * and comment as written. Its positions (seek, data) are those of the table's header; its
 * descriptions are decoded. Null (FT_EBADHEAD) when fits is no tile-compressed image or lacks
 * ZBITPIX, ZNAXIS or a ZNAXISn; null (FT_ENOMEM) when memory runs out. */
FITSHead ft_tilehead(FITSHead fits) KELPA_NOTHROW;
/* The tile shape: tile[k] = pixels of a whole tile along axis k + 1 (ZTILEn, at most ZNAXISn)
 * for each axis when tile is not null (room for 10). Returns ZNAXIS, or -1 (ft_error says why)
 * when the header describes no image that can be read. */
int ft_tileshape(FITSHead fits, long long *tile) KELPA_NOTHROW;
/* Reads the whole image: ZNAXIS1 x ZNAXIS2 x ... elements of pixtype into dataptr (which must
 * hold them) or into a new buffer of exactly that size (1 byte for none) that the caller frees. */
void *ft_tileread(File file, FITSHead fits, void *dataptr, int pixtype, int threads) KELPA_NOTHROW;
/* Reads the section first[k]..last[k] (from 1, inclusive, k < ZNAXIS) of the image: only the
 * tiles that meet it are decoded, and on a seekable channel only the part of the heap that
 * holds them is read. The section's elements, axis 1 fastest, go into dataptr or a new buffer
 * as for ft_tileread. A null first or last means 1 or ZNAXISn on every axis; so one tile is
 * read by giving its own range. FT_EARG for a range outside the image. */
void *ft_tilesection(File file, FITSHead fits, const long long *first, const long long *last,
                     void *dataptr, int pixtype, int threads) KELPA_NOTHROW;

/* ==== Table values and previews ============================================================= */
/* Physical values of table cells (scaled, nulls recognised, strings trimmed, variable-length
 * arrays taken from the heap), statistics of image pixels and grey PNG previews of images. */

/* -- Table values -- */

/* The kind of one value of a table cell. */
typedef enum {
    FT_VNULL = 0,    /* undefined: TNULLn, NaN, a logical that is neither T nor F, an ASCII
                        field matching TNULLn or blank in a numeric column */
    FT_VINT = 1,     /* an integer: i */
    FT_VUINT = 2,    /* an integer beyond the signed 64-bit range: (unsigned long long) i */
    FT_VREAL = 3,    /* a real: re */
    FT_VLOGICAL = 4, /* a logical: i is 1 (T) or 0 (F) */
    FT_VSTRING = 5,  /* text: len bytes at s */
    FT_VBIT = 6,     /* one bit of an X column: i is 0 or 1 */
    FT_VCOMPLEX = 7  /* a complex number: re, im */
} FITSValueKind;

/* One value of a cell. */
typedef struct _FITSValue {
    int kind;      /* FITSValueKind */
    long long i;   /* FT_VINT, FT_VUINT, FT_VLOGICAL, FT_VBIT */
    double re;     /* FT_VREAL; the real part of FT_VCOMPLEX */
    double im;     /* the imaginary part of FT_VCOMPLEX */
    const char *s; /* FT_VSTRING: the text in the table values' own bytes, not NUL-terminated,
                      valid until ft_tablevaluesfree */
    long long len; /* FT_VSTRING: bytes at s */
} FITSValue;

/* Table values: the rows of a table's data unit held in memory (and its heap when a column
 * needs it), with what decoding each column takes. Independent of the header once made. */
typedef struct _FITSTableValues *FITSTableValues;

/* What the values of one column are. */
typedef struct _FITSColumnInfo {
    const char *name; /* TTYPEn, trailing blanks removed, or ""; owned by the table values */
    const char *unit; /* TUNITn, or "" */
    int type;         /* the element's letter: L X B I J K U V E D C M A (variable-length arrays:
                         the t of rPt/rQt); ASCII tables: A I F E D */
    int kind;         /* the kind of its defined values: FT_VINT (FT_VUINT above 2^63 - 1),
                         FT_VREAL (reals, and integers scaled other than by an integer TZEROn),
                         FT_VLOGICAL, FT_VSTRING, FT_VBIT, FT_VCOMPLEX. An ASCII numeric field
                         that does not parse comes as FT_VSTRING (its text). */
    int array;        /* 1: a cell is a list of values (repeat other than 1, bits, variable-length
                         arrays other than of A, rAw split into strings of w); 0: a cell is one
                         value */
    int vla;          /* 'P' or 'Q' for a variable-length array column, else 0 */
    long long repeat; /* values per cell of a fixed column (bits for X, strings for A: 1, or r/w
                         for rAw); variable-length arrays: the maximum of TFORMn, 0 when none */
    int single;       /* 1 when the values are single-precision reals (E and C unscaled, ASCII
                         never): a printer may show them with a float's shortest digits */
} FITSColumnInfo;

/* Reads a table's data unit from the channel's position (the unit's first byte, where
 * ft_headread leaves it): the rows first .. first + count - 1 (from 0; count < 0: to the last;
 * clipped to NAXIS2) and, when a column holds variable-length arrays, the heap (THEAP to the
 * end of PCOUNT). The parts not wanted are passed by seeking when the channel can seek, else
 * read and dropped. Leaves the channel after the unit's fill. fits must be a header with a
 * table description (ft_syncdata). Returns new table values (release with
 * ft_tablevaluesfree), or null with ft_error: FT_EARG (not a table, first < 0), FT_EBADHEAD
 * (a column outside the row, THEAP inside the rows), FT_ETOOBIG, FT_EDATATRUNC, FT_EIO,
 * FT_ENOMEM. */
FITSTableValues ft_tableread(File file, FITSHead fits, long long first,
                             long long count) KELPA_NOTHROW;
/* The same from nbytes bytes of the data unit already in memory (ft_dataread with pixtype 0),
 * copied: all rows; the heap as far as the bytes reach. Null with FT_EDATATRUNC when the bytes
 * end inside the rows. */
FITSTableValues ft_tablebytes(FITSHead fits, const void *bytes, long long nbytes) KELPA_NOTHROW;
/* Releases table values; null is allowed. */
void ft_tablevaluesfree(FITSTableValues t) KELPA_NOTHROW;
/* Rows held, the index in the table (from 0) of the first of them, columns; 0 for null. */
long long ft_tablenrows(FITSTableValues t) KELPA_NOTHROW;
long long ft_tablefirstrow(FITSTableValues t) KELPA_NOTHROW;
int ft_tablencols(FITSTableValues t) KELPA_NOTHROW;
/* Fills *info for column col (from 0): 1, or 0 (FT_EARG) for a null argument or col out of
 * range. The texts stay valid until ft_tablevaluesfree. */
int ft_tablecolinfo(FITSTableValues t, int col, FITSColumnInfo *info) KELPA_NOTHROW;
/* The index (from 0) of the column named by TTYPEn (compared without case and trailing blanks)
 * or by its number from 1 in decimal; -1 (FT_EARG) when there is none. */
int ft_tablecolfind(FITSTableValues t, const char *name) KELPA_NOTHROW;
/* Decodes the cell of row `row` (from 0, of the rows held) and column col (from 0) into
 * values[0 .. min(n, nvalues) - 1], where n, the number of values in the cell, is returned;
 * with nvalues 0 (values may be null) it only counts. Physical values: TSCALn and TZEROn
 * applied (an integer TZEROn with TSCALn 1 keeps integers exact: I with TZERO 32768 reads
 * 0..65535), TNULLn compared with the stored integer, NaN null; strings cut at a NUL and
 * without trailing blanks; variable-length arrays decoded from the heap like fixed fields of
 * their element type. ASCII fields are parsed from their text (Iw integers, Fw.d Ew.d Dw.d
 * reals with D exponents and d implied decimals when the point is absent, Aw text). -1 with
 * ft_error FT_EARG (bad arguments) or FT_EBADDATA (a descriptor outside the heap). No
 * allocation. */
long long ft_tablecell(FITSTableValues t, long long row, int col, FITSValue *values,
                       long long nvalues) KELPA_NOTHROW;

/* -- Image statistics -- */

/* Statistics of the physical pixel values of an image (BSCALE and BZERO applied). */
typedef struct _FITSStats {
    long long count; /* pixels looked at */
    long long nulls; /* of them undefined: BLANK (integer images) or NaN */
    double min;      /* the least defined value; NaN when there is none */
    double max;      /* the greatest defined value; NaN when there is none */
    double mean;     /* mean of the defined values; NaN when there is none */
    double median;   /* the middle defined value (the mean of the two middle ones for an even
                        count); NaN when there is none */
    double stddev;   /* root mean square deviation from the mean; NaN when there is none */
} FITSStats;

/* Statistics of a primary or IMAGE HDU's pixels, reading its data unit from the channel's
 * position (its first byte) and leaving the channel after the fill. section: null for all
 * pixels, else {x1, x2, y1, y2}: columns x1..x2 and rows y1..y2 (from 1, inclusive, either
 * order) of every plane. A tile-compressed image is read as the image it holds, decoding only
 * the tiles that meet the section. Memory: 8 bytes per defined pixel (the median), and for a
 * tile-compressed image 8 more per pixel of the section (its decoded values). 1, or 0 with ft_error: FT_EARG (null argument, section
 * outside the image), FT_EBADHEAD (not an image), FT_ETOOBIG, FT_EDATATRUNC, FT_EIO,
 * FT_EBADDATA (a damaged tile), FT_ENOMEM. */
int ft_imagestats(File file, FITSHead fits, const long long *section,
                  FITSStats *stats) KELPA_NOTHROW;
/* Statistics of n values in memory; NaN counts as undefined. 1, or 0 (FT_EARG, FT_ENOMEM). */
int ft_pixelstats(const double *values, long long n, FITSStats *stats) KELPA_NOTHROW;

/* -- Previews -- */

/* How a preview maps values to grey. */
enum {
    FT_ZSCALE = 0, /* linear between the zscale limits (ft_zscale, contrast 0.25) */
    FT_MINMAX = 1, /* linear between the least and the greatest value */
    FT_ASINH = 2   /* asinh(10 x) / asinh(10) of x, linear from 0 at the least to 1 at the
                      greatest value */
};

/* What a preview shows (fields marked in) and what it made (out). */
typedef struct _FITSPreview {
    int scale;          /* in: FT_ZSCALE, FT_MINMAX or FT_ASINH */
    int width, height;  /* in: the box the picture fits in, aspect kept (0: no bound on that
                           side); both 0: the image's size, the longer side at most 1024 */
    long long plane;    /* in: the plane (from 1) of a cube, counted through axes 3 and on;
                           0 is the first */
    int outwidth;       /* out: the picture's width */
    int outheight;      /* out: the picture's height */
    double z1, z2;      /* out: the physical values shown black and white */
} FITSPreview;

/* An 8-bit grey PNG of one plane of a primary or IMAGE HDU (tile-compressed ones included),
 * read from the channel's position (the data unit's first byte), which is left after the
 * fill. Each picture pixel is the mean of the defined image pixels it covers; undefined pixels
 * (BLANK, NaN) and pixels with none are black; FITS row 1 is the bottom of the picture. When
 * the two limits are equal every defined pixel is mid-grey. Returns the PNG's bytes (malloc'd,
 * the caller frees) and their number in *nbytes; null with ft_error: FT_EARG (null argument,
 * unknown scale, a size below 0 or above 16384, plane out of range), FT_EBADHEAD (not an
 * image, or one without pixels), the read failures of ft_imagestats, FT_ENOMEM. Memory: the
 * picture's pixels (16 bytes each) while the plane is read a megabyte at a time; for a
 * tile-compressed image, the plane's decoded values (8 bytes a pixel). */
unsigned char *ft_preview(File file, FITSHead fits, FITSPreview *opts,
                          size_t *nbytes) KELPA_NOTHROW;
/* The same for an image in memory: nx x ny physical values (NaN undefined), row by row from
 * FITS row 1. */
unsigned char *ft_previewpixels(const double *pixels, long long nx, long long ny,
                                FITSPreview *opts, size_t *nbytes) KELPA_NOTHROW;
/* The zscale limits of a sample of values (NaN skipped; every other value used, so pass a
 * sample of about a thousand): a straight line is fitted to the sorted sample, rejecting
 * points beyond 2.5 sigma for up to five rounds, and its slope divided by contrast (> 0) gives
 * z1 and z2 about the median, kept within the sample's range. When the fit keeps fewer than
 * half the points (at least 5), the sample's range. 1, or 0 (FT_EARG: null argument, no
 * defined value, contrast <= 0; FT_ENOMEM). */
int ft_zscale(const double *values, long long n, double contrast, double *z1,
              double *z2) KELPA_NOTHROW;


/* ==== Tcl binding ========================================================================== */

/* Package entry points, called by the interpreter's `load`. Each takes the interpreter's own
 * stubs table (every Tcl call of the binding goes through it) and registers the command
 * `kelpa`; none declares a package (the package index does). TCL_OK, or TCL_ERROR with the
 * reason in the interpreter result. Kelpatcl_SafeInit offers the same command to safe
 * interpreters. */
int Kelpa_Init(Tcl_Interp *interp) KELPA_NOTHROW;
/* The entry point of `load` in a safe interpreter: the same command, which opens no file and
 * reaches only the channels the interpreter holds. */
int Kelpa_SafeInit(Tcl_Interp *interp) KELPA_NOTHROW;
int ns_Kelpa_Init(Tcl_Interp *interp) KELPA_NOTHROW;
int Kelpatcl_Init(Tcl_Interp *interp) KELPA_NOTHROW;
int Kelpatcl_SafeInit(Tcl_Interp *interp) KELPA_NOTHROW;

/* The `kelpa` command: new ?name?, init name data, read name channel. Each makes a header and
 * an object command of that name (replacing any command of the name) that owns one reference
 * to it. tcl_kelpa forwards to KelpaObjCmd. */
int KelpaObjCmd(ClientData data, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[]) KELPA_NOTHROW;
int tcl_kelpa(ClientData cd, Tcl_Interp *ip, int objc, Tcl_Obj *const objv[]) KELPA_NOTHROW;
/* The command procedure of every object command (client data: its FITSHead), and its delete
 * procedure, which releases the command's reference (ft_headfree with a nonzero flag). */
int KelpaObjObj(ClientData data, Tcl_Interp *interp, int objc,
                Tcl_Obj *const objv[]) KELPA_NOTHROW;
void KelpaObjDel(ClientData data) KELPA_NOTHROW;

/* Value helpers. Set* convert a Tcl value into native storage and return Tcl's status: on
 * failure the target is untouched and Tcl's conversion message is the interpreter result.
 * Get* make a native value the interpreter result and return TCL_OK. The Obj forms work on
 * Tcl_Obj values and the result object, the plain forms on C strings and the string result. */
int Set_double(Tcl_Interp *interp, const char *str, double *d) KELPA_NOTHROW;
int Get_double(Tcl_Interp *interp, double d) KELPA_NOTHROW; /* "%f": 0.5 gives 0.500000 */
int Set_float(Tcl_Interp *interp, const char *str, float *f) KELPA_NOTHROW; /* rounded to float */
int Get_float(Tcl_Interp *interp, double f) KELPA_NOTHROW;                  /* as Get_double */
int Get_int(Tcl_Interp *interp, const char *obj, int *i) KELPA_NOTHROW;     /* Tcl_GetInt */
int SetObj_bool(Tcl_Interp *interp, Tcl_Obj *obj, int *i) KELPA_NOTHROW;   /* stores 0 or 1 */
int SetObj_int(Tcl_Interp *interp, Tcl_Obj *obj, int *i) KELPA_NOTHROW;
/* Stores a malloc'd copy of obj's string in *s and frees the string *s held before. */
int SetObj_string(Tcl_Interp *interp, Tcl_Obj *obj, char **s) KELPA_NOTHROW;
int SetObj_double(Tcl_Interp *interp, Tcl_Obj *obj, double *d) KELPA_NOTHROW;
int SetObj_float(Tcl_Interp *interp, Tcl_Obj *obj, float *f) KELPA_NOTHROW; /* rounded to float */
int GetObj_double(Tcl_Interp *interp, double d) KELPA_NOTHROW;
int GetObj_float(Tcl_Interp *interp, double d) KELPA_NOTHROW;
int GetObj_bool(Tcl_Interp *interp, int i) KELPA_NOTHROW;
int GetObj_int(Tcl_Interp *interp, int i) KELPA_NOTHROW;
int GetObj_string(Tcl_Interp *interp, const char *s) KELPA_NOTHROW; /* null gives "" */

#ifdef __cplusplus
}
#endif

#endif /* KELPA_H */
