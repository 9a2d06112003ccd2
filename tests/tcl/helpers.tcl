# helpers.tcl -- what the kelpa test files share: the package, and FITS files built from
# readable card text and binary-formatted rows.
package require tcltest 2
namespace import -force ::tcltest::*
package require kelpa

# One card: the text blank-padded or cut to 80 characters.
proc card {text} {
    format %-80.80s $text
}

# A header: the cards, END (unless end is 0), blanks to a whole number of 2880-byte blocks.
proc header {cards {end 1}} {
    set s ""
    foreach c $cards {append s [card $c]}
    if {$end} {append s [card END]}
    set fill [expr {(2880 - [string length $s] % 2880) % 2880}]
    if {$s eq ""} {set fill 2880}
    append s [string repeat " " $fill]
}

# A data unit: the bytes, NULs to a whole number of blocks.
proc datablocks {bytes} {
    append bytes [string repeat \0 [expr {(2880 - [string length $bytes] % 2880) % 2880}]]
}

# Writes bytes to a temporary file of the test run; returns its path.
proc binfile {name bytes} {
    set path [makeFile {} $name]
    set f [open $path wb]
    puts -nonewline $f $bytes
    close $f
    return $path
}

proc readbytes {path} {
    set f [open $path rb]
    set s [read $f]
    close $f
    return $s
}

# A channel over bytes that cannot seek: the read end of a pipe, fed in full and closed first
# (the files used stay below a pipe's capacity).
proc pipechannel {bytes} {
    lassign [chan pipe] r w
    fconfigure $r -translation binary
    fconfigure $w -translation binary
    puts -nonewline $w $bytes
    close $w
    return $r
}

# Deletes the object commands that a test made.
proc forget {args} {
    foreach cmd $args {catch {rename $cmd {}}}
}

# ---- the sample file: four HDUs --------------------------------------------------------------

# 1. Primary image, BITPIX 16, 10 x 5, scaled, with BLANK.
proc hdu_primary {} {
    set cards {
        {SIMPLE  =                    T / conforms}
        {BITPIX  =                   16}
        {NAXIS   =                    2}
        {NAXIS1  =                   10}
        {NAXIS2  =                    5}
        {EXTEND  =                    T}
        {BSCALE  =                  2.5}
        {BZERO   =                100.0}
        {BLANK   =                   -1}
        {OBJECT  = 'M31     '           / target}
    }
    set pix {}
    for {set i 0} {$i < 50} {incr i} {lappend pix $i}
    return [header $cards][datablocks [binary format S* $pix]]
}

# 2. IMAGE extension, BITPIX -32, 1000 pixels: two data blocks.
proc hdu_image {} {
    set cards {
        {XTENSION= 'IMAGE   '}
        {BITPIX  =                  -32}
        {NAXIS   =                    1}
        {NAXIS1  =                 1000}
        {PCOUNT  =                    0}
        {GCOUNT  =                    1}
        {EXTNAME = 'SCI     '}
        {EXTVER  =                    2}
    }
    set pix {}
    for {set i 0} {$i < 1000} {incr i} {lappend pix [expr {$i * 0.5}]}
    return [header $cards][datablocks [binary format R* $pix]]
}

# 3. Binary table: one column of each type, three rows, a heap.
set tablecols {
    {L 1L} {X 16X} {B 1B} {I 2I} {J 1J} {K 1K} {E 2E} {D 1D} {C 1C} {M 1M} {A 8A} {P 1PJ(5)}
}
set tablerows {
    {T 0xA5C3 255 {-2 300} -123456 -5000000000 {1.5 -2.25} 3.125 {1.0 -1.0} {2.5 -0.5} {hello} {5 0}}
    {F 0x8001 0 {32767 -32768} 2147483647 9223372036854775807 {0 0} -1e300 {0 0} {0 0} {a b} {0 20}}
    {N 0x0000 7 {0 0} 0 0 {0 0} 0 {0 0} {0 0} {} {0 0}}
}
proc row {r} {
    lassign $r l x b i j k e d c m a p
    binary format a1Sc1S2IWR2QR2Q2a8I2 $l $x $b $i $j $k $e $d $c $m $a $p
}
proc hdu_table {} {
    global tablecols tablerows
    set cards [list {XTENSION= 'BINTABLE'} {BITPIX  =                    8} \
        {NAXIS   =                    2} {NAXIS1  =                   76} \
        {NAXIS2  =                    3} {PCOUNT  =                   20} \
        {GCOUNT  =                    1} \
        [format {TFIELDS = %20d} [llength $tablecols]]]
    set n 0
    foreach col $tablecols {
        lassign $col name form
        incr n
        lappend cards [format {TTYPE%-3d= '%s'} $n $name] [format {TFORM%-3d= '%s'} $n $form]
    }
    lappend cards {EXTNAME = 'EVENTS  '}
    set data ""
    foreach r $tablerows {append data [row $r]}
    append data [binary format I5 {1 2 3 4 5}]
    return [header $cards][datablocks $data]
}

# 4. ASCII table, two columns, two rows of 20 characters.
proc hdu_ascii {} {
    set cards {
        {XTENSION= 'TABLE   '}
        {BITPIX  =                    8}
        {NAXIS   =                    2}
        {NAXIS1  =                   20}
        {NAXIS2  =                    2}
        {PCOUNT  =                    0}
        {GCOUNT  =                    1}
        {TFIELDS =                    2}
        {TTYPE1  = 'ID      '}
        {TFORM1  = 'I6      '}
        {TBCOL1  =                    1}
        {TTYPE2  = 'FLUX    '}
        {TFORM2  = 'F12.3   '}
        {TBCOL2  =                    9}
        {EXTNAME = 'CAT     '}
    }
    return [header $cards][datablocks [format %8s%12s%8s%12s 42 3.250 7 -1.500]]
}

proc samplebytes {} {
    return [hdu_primary][hdu_image][hdu_table][hdu_ascii]
}
