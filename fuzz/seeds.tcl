#!/usr/bin/env tclsh
# seeds.tcl -- writes the seed corpora of the header and file fuzz targets: small FITS headers
# and files of every kind the library describes, built from card text with plain Tcl (no Kelpa),
# so the seeds do not depend on the code under test.
#
#   tclsh fuzz/seeds.tcl            (writes fuzz/corpus/header/seed-* and fuzz/corpus/file/seed-*)
#
# Regression inputs found by fuzzing live beside the seeds as regress-* and are kept as they are.

set root [file join [file dirname [file normalize [info script]]] corpus]

proc card {text} {format %-80.80s $text}

# The cards, END unless end is 0, blanks to whole 2880-byte blocks.
proc header {cards {end 1}} {
    set s ""
    foreach c $cards {append s [card $c]}
    if {$end} {append s [card END]}
    set fill [expr {(2880 - [string length $s] % 2880) % 2880}]
    append s [string repeat " " $fill]
}

# Data bytes, NULs (blanks for ASCII table text) to whole blocks.
proc data {bytes {fill \0}} {
    append bytes [string repeat $fill [expr {(2880 - [string length $bytes] % 2880) % 2880}]]
}

proc kw {key value {comment ""}} {
    set s [format {%-8s= %20s} $key $value]
    if {$comment ne ""} {append s " / $comment"}
    return $s
}
proc str {key value {comment ""}} {
    set s [format {%-8s= %-20s} $key '[format %-8s $value]']
    if {$comment ne ""} {append s " / $comment"}
    return $s
}

proc write {dir name bytes} {
    file mkdir $dir
    set f [open [file join $dir seed-$name] wb]
    puts -nonewline $f $bytes
    close $f
}

# ---- headers -----------------------------------------------------------------------------------

proc image {bitpix axes {extra {}}} {
    set cards [list [kw SIMPLE T conforms] [kw BITPIX $bitpix] [kw NAXIS [llength $axes]]]
    set k 0
    foreach n $axes {lappend cards [kw NAXIS[incr k] $n]}
    concat $cards $extra
}

proc extension {xt bitpix axes pcount {extra {}}} {
    set cards [list [str XTENSION $xt] [kw BITPIX $bitpix] [kw NAXIS [llength $axes]]]
    set k 0
    foreach n $axes {lappend cards [kw NAXIS[incr k] $n]}
    lappend cards [kw PCOUNT $pcount] [kw GCOUNT 1]
    concat $cards $extra
}

set binforms {1L 16X 1B 2I 1J 1K 2E 1D 1C 1M 8A 1PJ(5) 1QD(3) 10A3 0J 3U 2V}
proc bintable {forms rowbytes rows heap} {
    set cards [list [kw TFIELDS [llength $forms]]]
    set n 0
    foreach form $forms {
        incr n
        lappend cards [str TTYPE$n C$n] [str TFORM$n $form] [str TUNIT$n m]
    }
    lappend cards [kw TSCAL2 2.0] [kw TZERO3 -128] [kw TNULL4 -1] [str TDISP5 I8] \
        [str TDISP7 F10.3] [str EXTNAME EVENTS]
    extension BINTABLE 8 [list $rowbytes $rows] $heap $cards
}

proc asciitable {} {
    extension TABLE 8 {30 2} 0 [list [kw TFIELDS 3] \
        [str TTYPE1 ID] [str TFORM1 I6] [kw TBCOL1 1] \
        [str TTYPE2 FLUX] [str TFORM2 F12.3] [kw TBCOL2 8] \
        [str TTYPE3 NAME] [str TFORM3 A8] [kw TBCOL3 21] [str TNULL3 NONE] \
        [str EXTNAME CAT]]
}

set wcs [list [kw LTM1_1 0.5] [kw LTM2_2 0.5] [kw LTV1 -10.0] [kw LTV2 -20.0] \
    [kw DTM1_1 2.0] [kw DTV1 1.0D+01] [kw ATM1_1 1.0] [kw ATV2 0.0]]

set headers [dict create \
    primary [header [image 16 {10 5} [list [kw EXTEND T] [kw BSCALE 2.5] [kw BZERO 100.0] \
        [kw BLANK -1] [str OBJECT M31 target] "HISTORY made for the fuzz seeds"]]] \
    empty [header [image 8 {} [list [kw EXTEND T] [kw NEXTEND 3]]]] \
    imagext [header [extension IMAGE -32 {100 100} 0 [concat [list [str EXTNAME SCI] \
        [kw EXTVER 2] [str HDUNAME chip1] [kw INHERIT T]] $wcs]]] \
    bintable [header [bintable $binforms 91 4 64]] \
    ascii [header [asciitable]] \
    groups [header [list [kw SIMPLE T] [kw BITPIX -32] [kw NAXIS 3] [kw NAXIS1 0] \
        [kw NAXIS2 4] [kw NAXIS3 1] [kw GROUPS T] [kw PCOUNT 3] [kw GCOUNT 5] \
        [str PTYPE1 UU]]] \
    commentary [header [concat [image -64 {3}] [list \
        "COMMENT   a comment card with a / slash" \
        "HISTORY   first" "HISTORY   second" \
        [str LONGSTR {it''s a '} {quoted}] \
        "CONTINUE  'more text&'" \
        "          blank keyword commentary" \
        [kw REAL1 1.5E-300] [kw REAL2 -1.797693134862316D+308] [kw INT1 -2147483648] \
        [kw INT2 99999999999] [kw LOGIC F] [kw HEX 0x1F]]]] \
    numbered [header [concat [image 32 {2 3 4}] [list [kw NAXIS0A 1] [kw NAXIS05 5] \
        [kw NAXIS10 7] [kw NAXIS999 1] [kw NAXIS+1 2] [kw A1 1] [kw A2 2] [kw A10 10]]]] \
    noend [header [image 8 {1}] 0] \
]
# A header of two blocks: 50 keyword cards then END.
set cards [image 8 {16}]
for {set i 1} {$i <= 45} {incr i} {lappend cards [kw KEY$i $i]}
dict set headers twoblocks [header $cards]

foreach {name bytes} $headers {write [file join $root header] $name $bytes}

# ---- files -------------------------------------------------------------------------------------

proc pixels {bitpix n} {
    set v {}
    for {set i 0} {$i < $n} {incr i} {lappend v [expr {$bitpix < 0 ? $i * 0.25 - 3 : $i - 5}]}
    switch -- $bitpix {
        8 {binary format cu* [lmap x $v {expr {$x & 255}}]}
        16 {binary format S* $v}
        32 {binary format I* $v}
        -32 {binary format R* $v}
        -64 {binary format Q* $v}
    }
}

set files [dict create]
foreach bitpix {8 16 32 -32 -64} {
    dict set files image$bitpix [header [image $bitpix {7 3} [list [kw BSCALE 0.5] \
        [kw BZERO 3.0]]]][data [pixels $bitpix 21]]
}
dict set files multi [join [list \
    [header [image 8 {} [list [kw EXTEND T]]]] \
    [header [extension IMAGE 16 {4 4} 0 [list [str EXTNAME SCI]]]] [data [pixels 16 16]] \
    [header [asciitable]] [data [format %-7s%-13s%-10s%-7s%-13s%-10s 1 2.5 a 2 -3.25 b] " "] \
] ""]
set row [binary format a1Sc1S2IWR2QR2Q2a8I2 T 0xA5C3 255 {-2 300} -123456 -5 {1.5 -2.25} \
    3.125 {1.0 -1.0} {2.5 -0.5} hello {5 0}]
dict set files bintable [header [image 8 {}]][header [extension BINTABLE 8 \
    [list [string length $row] 2] 20 [list [kw TFIELDS 12] \
    {*}[lmap {n f} {1 1L 2 16X 3 1B 4 2I 5 1J 6 1K 7 2E 8 1D 9 1C 10 1M 11 8A 12 1PJ(5)} \
        {str TFORM$n $f}]]]][data $row$row[binary format I5 {1 2 3 4 5}]]
dict set files groups [header [list [kw SIMPLE T] [kw BITPIX 16] [kw NAXIS 2] [kw NAXIS1 0] \
    [kw NAXIS2 3] [kw GROUPS T] [kw PCOUNT 1] [kw GCOUNT 2]]][data [pixels 16 8]]
# A data unit that ends inside its fill, and one that ends inside its data.
dict set files shortfill [header [image 16 {100}]][pixels 16 100]
dict set files shortdata [header [image 32 {100}]][pixels 32 10]

foreach {name bytes} $files {write [file join $root file] $name $bytes}
