#!/usr/bin/env tclsh
# seeds-tablevalues.tcl -- writes the seed corpus of the table-values fuzz target
# (fuzz/corpus/tablevalues/seed-*): tables whose cells exercise scaling, nulls, strings, bits,
# complex values, heap arrays and ASCII fields, and images for statistics and previews, built
# from card text with plain Tcl (no Kelpa).
#
#   tclsh fuzz/seeds-tablevalues.tcl
#
# seed-tiled is seed-cube compressed by CFITSIO's fpack (fpack -r), kept as it is.

set root [file join [file dirname [file normalize [info script]]] corpus tablevalues]

proc card {text} {format %-80.80s $text}
proc header {cards} {
    set s ""
    foreach c $cards {append s [card $c]}
    append s [card END]
    append s [string repeat " " [expr {(2880 - [string length $s] % 2880) % 2880}]]
}
proc data {bytes {fill \0}} {
    append bytes [string repeat $fill [expr {(2880 - [string length $bytes] % 2880) % 2880}]]
}
proc kw {key value} {format {%-8s= %20s} $key $value}
proc str {key value} {format {%-8s= %-20s} $key '[format %-8s $value]'}
proc primary {} {header [list [kw SIMPLE T] [kw BITPIX 8] [kw NAXIS 0] [kw EXTEND T]]}
proc table {xt rowlen rows pcount cards} {
    header [concat [list [str XTENSION $xt] [kw BITPIX 8] [kw NAXIS 2] [kw NAXIS1 $rowlen] \
        [kw NAXIS2 $rows] [kw PCOUNT $pcount] [kw GCOUNT 1]] $cards]
}
proc write {name bytes} {
    file mkdir $::root
    set f [open [file join $::root seed-$name] wb]
    puts -nonewline $f $bytes
    close $f
}

# Binary table: scaled and null integers, NaN, logicals, bits, strings split by rAw, complex
# values, and P and Q arrays in a heap that starts after a gap (THEAP).
set forms {1I 1J 1K 1B 1E 1L 12X 6A3 1C 1PI(3) 1QD(2) 1PA(5)}
set cards [list [kw TFIELDS [llength $forms]]]
set n 0
foreach f $forms {incr n; lappend cards [str TFORM$n $f] [str TTYPE$n C$n]}
lappend cards [kw TZERO1 32768] [kw TNULL2 -1] [kw TZERO3 9223372036854775808] \
    [kw TZERO4 -128] [kw TSCAL5 2.0] [kw TZERO10 32768] [kw TNULL10 5] [kw TSCAL11 0.5] \
    [kw THEAP 256]
set rows ""
set heap [binary format S3 {-32768 5 7232}][binary format Q2 {1.5 -2.0}]hello
set descriptors {{{3 0} {2 6} {5 22}} {{0 0} {0 0} {2 25}} {{1 4} {1 14} {0 0}}}
foreach k {0 1 2} {
    lassign [lindex $descriptors $k] pi qd pa
    append rows [binary format "S I W c R a1 S a6 R2 I2 W2 I2" \
        [expr {7232 - $k}] [expr {$k - 1}] [expr {-$k}] [expr {$k * 100}] [expr {$k * 0.5}] \
        [lindex {T F \0} $k] 0xA5C0 "ab cd " {1.0 -2.0} $pi $qd $pa]
}
set rowlen [expr {[string length $rows] / 3}]
set unit $rows[string repeat \0 [expr {256 - [string length $rows]}]]$heap
write bintable [primary][table BINTABLE $rowlen 3 [expr {[string length $unit] - 3 * $rowlen}] \
    $cards][data $unit]

# ASCII table: integers with TNULL and TZERO, reals with implied decimals and D exponents, text.
set cards [list [kw TFIELDS 4] [str TFORM1 I6] [kw TBCOL1 1] [str TNULL1 ***] [kw TZERO1 1000] \
    [str TFORM2 F8.2] [kw TBCOL2 7] [str TFORM3 E10.3] [kw TBCOL3 15] [str TFORM4 A6] [kw TBCOL4 25]]
set text "    42 12345.6  1.5D+02  ab      ***    1234 -2.5e-1  x y         -0.5  1234E+10  *** "
write ascii [primary][table TABLE 30 3 0 $cards][data $text " "]

# Images: a 16-bit cube with BLANK and BZERO, a float image with NaN.
set px {}
for {set i 0} {$i < 60} {incr i} {lappend px [expr {$i % 7 == 3 ? -1 : $i * 37 % 101}]}
write cube [header [list [kw SIMPLE T] [kw BITPIX 16] [kw NAXIS 3] [kw NAXIS1 5] [kw NAXIS2 4] \
    [kw NAXIS3 3] [kw BLANK -1] [kw BZERO 32768.0]]][data [binary format S* $px]]
set px {}
for {set i 0} {$i < 48} {incr i} {lappend px [expr {$i * 0.75 - 10}]}
set nan [binary format I 0x7fc00000]
write float [header [list [kw SIMPLE T] [kw BITPIX -32] [kw NAXIS 2] [kw NAXIS1 8] \
    [kw NAXIS2 6]]][data [binary format R20 $px]$nan[binary format R27 [lrange $px 21 end]]]
