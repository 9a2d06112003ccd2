#!/usr/bin/env tclsh
# make-sample.tcl -- writes the sample FITS file of the examples with Kelpa itself: the headers
# are composed card by card by header objects, the data units packed with `binary format`.
#
#   tclsh make-sample.tcl ?out.fits?      (default: sample.fits beside this script)
#
# Four HDUs: a primary image; an image extension with BSCALE/BZERO and the LTM/LTV transform of
# a binned subsection; a binary table with logical, bit, byte, short, int, float, double and
# string columns and a variable-length array column; an ASCII table. The output depends on
# nothing but this script, so running it again gives the same bytes.
package require kelpa

set out [expr {$argc ? [lindex $argv 0] : [file join [file dirname [info script]] sample.fits]}]

# A header object from a list of cards {type keyword value ?comment?}, with type l (logical),
# i (integer), r (real, written with the precision given as value's second element), s
# (string) or h (HISTORY/COMMENT text, keyword first).
proc makeheader {name cards} {
    kelpa new $name
    foreach c $cards {
        lassign $c type key value comment
        set comment [expr {$comment eq "" ? {} : [list $comment]}]
        switch -- $type {
            l {$name headappl $key $value {*}$comment}
            i {$name headappi $key $value {*}$comment}
            r {$name headappr $key {*}$value {*}$comment}
            s {$name headapps $key $value {*}$comment}
            h {$name headapps $key $value}
        }
    }
    $name syncdata
    return $name
}

# Pads a data unit to whole blocks: NULs for binary data, blanks for ASCII table text.
proc pad {bytes fill} {
    append bytes [string repeat $fill [expr {(2880 - [string length $bytes] % 2880) % 2880}]]
}

# Writes one HDU after checking the data against the size its header describes.
proc writehdu {chan h data fill} {
    if {[string length $data] != [$h databytes]} {
        error "[$h name]: [string length $data] data bytes, header describes [$h databytes]"
    }
    $h headwrite $chan
    puts -nonewline $chan [pad $data $fill]
    rename $h {}
}

set f [open $out wb]

# ---- 1. primary: 24 x 16 16-bit image of a smooth source on a flat sky --------------------
makeheader prim {
    {l SIMPLE 1 {file conforms to FITS standard}}
    {i BITPIX 16 {16-bit signed integers}}
    {i NAXIS 2 {two axes}}
    {i NAXIS1 24 {columns}}
    {i NAXIS2 16 {rows}}
    {l EXTEND 1 {extensions follow}}
    {s ORIGIN {Kelpa examples} {made by examples/make-sample.tcl}}
    {s TELESCOP {KELPA-1} {a telescope for examples}}
    {s OBJECT {NGC 4414} {target}}
    {s DATE-OBS 2024-03-21T22:15:00 {start of exposure (UTC)}}
    {r EXPTIME {120.0 1} {[s] exposure time}}
    {h COMMENT {The image extension SCI holds a scaled 2x2-binned subsection.}}
    {h HISTORY {Written by the Kelpa sample script.}}
}
set pix {}
for {set y 0} {$y < 16} {incr y} {
    for {set x 0} {$x < 24} {incr x} {
        set r2 [expr {($x - 11.5) ** 2 + ($y - 7.5) ** 2}]
        lappend pix [expr {100 + int(2000 * exp(-$r2 / 18.0))}]
    }
}
writehdu $f prim [binary format S* $pix] \0

# ---- 2. image extension: scaled 16-bit pixels of a binned subsection ----------------------
makeheader sci {
    {s XTENSION IMAGE {image extension}}
    {i BITPIX 16 {16-bit signed integers}}
    {i NAXIS 2 {two axes}}
    {i NAXIS1 16 {columns}}
    {i NAXIS2 12 {rows}}
    {i PCOUNT 0 {no parameters}}
    {i GCOUNT 1 {one group}}
    {s EXTNAME SCI {science pixels}}
    {i EXTVER 1 {version of SCI}}
    {s BUNIT {electrons} {physical unit of the scaled values}}
    {r BSCALE {0.25 2} {physical = BSCALE * stored + BZERO}}
    {r BZERO {1000.0 1} {}}
    {i BLANK -32768 {stored value of undefined pixels}}
    {r LTM1_1 {0.5 1} {2x2 binning: image = LTM * physical + LTV}}
    {r LTM2_2 {0.5 1} {}}
    {r LTV1 {-9.5 1} {subsection from physical column 20}}
    {r LTV2 {-19.5 1} {subsection from physical row 40}}
    {s CTYPE1 RA---TAN {gnomonic projection}}
    {s CTYPE2 DEC--TAN {}}
    {r CRPIX1 {8.5 1} {reference pixel}}
    {r CRPIX2 {6.5 1} {}}
    {r CRVAL1 {186.6146 4} {[deg] right ascension at CRPIX}}
    {r CRVAL2 {31.2227 4} {[deg] declination at CRPIX}}
    {r CDELT1 {-0.0002 1} {[deg] per pixel}}
    {r CDELT2 {0.0002 1} {[deg] per pixel}}
}
set pix {}
for {set y 0} {$y < 12} {incr y} {
    for {set x 0} {$x < 16} {incr x} {
        # A gradient in stored units, with one undefined pixel.
        lappend pix [expr {$x == 3 && $y == 5 ? -32768 : -4000 + 250 * $x + 500 * $y}]
    }
}
writehdu $f sci [binary format S* $pix] \0

# ---- 3. binary table: events, with a variable-length array in the heap ----------------------
# Columns: name TFORM TUNIT and the binary format of one row's field.
set columns {
    {TIME   1D  s     Q}
    {X      1E  pixel R}
    {Y      1E  pixel R}
    {PHA    1J  chan  I}
    {GRADE  1I  {}    S}
    {CCD    1B  {}    c}
    {GOOD   1L  {}    a1}
    {FLAGS  8X  {}    c}
    {SOURCE 8A  {}    a8}
    {SPECTRUM 1PE(4) counts I2}
}
# Rows: one value per column; SPECTRUM's array goes to the heap, the row holds count and offset.
set rows {
    {0.125      101.5 52.25 1024 0 2 T 0x81 {NGC4414} {1.5 2.5 3.5}}
    {1.5        17.0  3.75  2048 2 2 T 0x00 {bkg}     {}}
    {2.875      88.25 61.0  15   6 3 F 0x10 {NGC4414} {7.0}}
    {4.0        5.5   5.5   4095 0 3 T 0xff {hotpix}  {0.25 -0.5 0.75 1.0}}
    {100.0625   64.0  32.0  -1   1 2 F 0x02 {}        {2.0 4.0}}
}
set rowformat [join [lmap c $columns {lindex $c 3}] ""]
set data ""
set heap ""
foreach r $rows {
    set spectrum [lindex $r end]
    set fields [lrange $r 0 end-1]
    lappend fields [list [llength $spectrum] [string length $heap]]
    append data [binary format $rowformat {*}$fields]
    append heap [binary format R* $spectrum]
}
set rowbytes [expr {[string length $data] / [llength $rows]}]
set cards [list \
    {s XTENSION BINTABLE {binary table extension}} \
    {i BITPIX 8 {bytes}} \
    {i NAXIS 2 {two axes}} \
    [list i NAXIS1 $rowbytes {bytes per row}] \
    [list i NAXIS2 [llength $rows] {rows}] \
    [list i PCOUNT [string length $heap] {bytes in the heap}] \
    {i GCOUNT 1 {one group}} \
    [list i TFIELDS [llength $columns] {columns}]]
set n 0
foreach c $columns {
    lassign $c name form unit
    incr n
    lappend cards [list s TTYPE$n $name] [list s TFORM$n $form]
    if {$unit ne ""} {lappend cards [list s TUNIT$n $unit]}
}
lappend cards {i TNULL4 -1 {undefined PHA}} {s EXTNAME EVENTS {event list}}
makeheader events $cards
writehdu $f events $data$heap \0

# ---- 4. ASCII table: a small catalogue ------------------------------------------------------
# Columns: name TFORM TUNIT first column (TBCOL) and the format of the field.
set columns {
    {ID    I4     {}  1  %4d}
    {NAME  A10    {}  6  %-10s}
    {RA    F10.5  deg 17 %10.5f}
    {DEC   F10.5  deg 28 %10.5f}
    {MAG   E11.4  mag 39 %11.4E}
}
set rows {
    {1 {NGC 4414}  186.61250 31.22333 10.12}
    {2 {NGC 4501}  187.99667 14.42028 9.86}
    {3 {M 100}     185.72875 15.82222 9.35}
    {4 {UGC 7592}  186.67208 36.32694 12.9}
}
set rowbytes 49
set data ""
foreach r $rows {
    set line [string repeat " " $rowbytes]
    foreach c $columns v $r {
        lassign $c name form unit col fmt
        set text [format $fmt $v]
        set line [string replace $line [expr {$col - 1}] [expr {$col + [string length $text] - 2}] $text]
    }
    append data $line
}
set cards [list \
    {s XTENSION TABLE {ASCII table extension}} \
    {i BITPIX 8 {characters}} \
    {i NAXIS 2 {two axes}} \
    [list i NAXIS1 $rowbytes {characters per row}] \
    [list i NAXIS2 [llength $rows] {rows}] \
    {i PCOUNT 0 {no heap}} \
    {i GCOUNT 1 {one group}} \
    [list i TFIELDS [llength $columns] {columns}]]
set n 0
foreach c $columns {
    lassign $c name form unit col
    incr n
    lappend cards [list s TTYPE$n $name] [list s TFORM$n $form] [list i TBCOL$n $col]
    if {$unit ne ""} {lappend cards [list s TUNIT$n $unit]}
}
lappend cards {s EXTNAME CATALOG {galaxies in the field}}
makeheader catalog $cards
writehdu $f catalog $data " "

close $f
