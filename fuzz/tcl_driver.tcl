#!/usr/bin/env tclsh
# tcl_driver.tcl -- random calls of the object command: header objects made from varied and
# damaged headers and files, each sent random subcommands with random words (numbers of every
# size, empty words, binary text, keyword names, open, closed, read-only and full channels).
#
#   tclsh fuzz/tcl_driver.tcl ?-seed N? ?-calls N? ?-verbose 1?
#
# Passes (exit 0) when the interpreter survives every call, every call ends in TCL_OK or in
# TCL_ERROR with a message, and a call that fails leaves its header's cards as they were.
package require kelpa

array set opt {-seed 1 -calls 100000 -verbose 0}
array set opt $argv
expr {srand($opt(-seed))}

set here [file dirname [file normalize [info script]]]
set tmp [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] kelpa-driver-[pid]]
file mkdir $tmp

proc rnd {n} {expr {int(rand() * $n)}}
proc pick {list} {lindex $list [rnd [llength $list]]}

proc readbytes {path} {
    set f [open $path rb]
    set s [read $f]
    close $f
    return $s
}

proc card {text} {format %-80.80s $text}

# ---- headers and files: the seeds and damaged forms of them -----------------------------------

set headerseeds {}
foreach path [lsort [glob -nocomplain -directory [file join $here corpus header] *]] {
    lappend headerseeds [readbytes $path]
}
set fileseeds {}
foreach path [lsort [glob -nocomplain -directory [file join $here corpus file] *]] {
    lappend fileseeds [readbytes $path]
}
if {![llength $headerseeds] || ![llength $fileseeds]} {
    puts stderr "tcl_driver: no seeds under [file join $here corpus]"
    exit 1
}

# Cards that make a description fail or go to its limits.
set badcards {
    {NAXIS   =                  999}
    {NAXIS   =                   -1}
    {NAXIS   =                  abc}
    {NAXIS1  =        1099511627776}
    {NAXIS2  =           2147483647}
    {NAXIS1  =                   -5}
    {BITPIX  =                    7}
    {BITPIX  =                  -64}
    {TFIELDS =              1000000}
    {TFIELDS =                   -3}
    {TFIELDS =                    3}
    {TFORM1  = '(((PJ'}
    {TFORM2  = '2147483647D'}
    {TFORM3  = 'rQ(9999999999)'}
    {TFORM1  = '-5E'}
    {TFORM1  = ''}
    {TBCOL1  =          -2147483648}
    {TBCOL2  =           2147483647}
    {TDISP1  = 'F-5.-9'}
    {XTENSION= 'BINTABLE'}
    {XTENSION= 'TABLE   '}
    {XTENSION= 'IMAGE   '}
    {SIMPLE  =                    T}
    {GROUPS  =                    T}
    {GCOUNT  =                   -1}
    {PCOUNT  =           2147483647}
    {BSCALE  =               1E+400}
    {BZERO   =                  NaN}
    {BLANK   =     9999999999999999}
    {LTM1_1  =                    0}
    {END}
    {HISTORY only history}
}

# A random byte string of up to n bytes, NUL and high bytes included.
proc randbytes {n} {
    set len [rnd [expr {$n + 1}]]
    set b {}
    for {set i 0} {$i < $len} {incr i} {lappend b [rnd 256]}
    binary format c* $b
}

# Damages a header or file text: cards put in at card boundaries, bytes changed, a cut.
proc damage {text} {
    set n [string length $text]
    for {set k [rnd 6]} {$k > 0} {incr k -1} {
        switch [rnd 5] {
            0 - 1 {
                set at [expr {[rnd [expr {max($n / 80, 1)}]] * 80}]
                set text [string replace $text $at [expr {$at + 79}] [card [pick $::badcards]]]
            }
            2 {
                set at [rnd [expr {max($n, 1)}]]
                set text [string replace $text $at $at [randbytes 1]]
            }
            3 {set text [string range $text 0 [rnd [expr {max($n, 1)}]]]}
            4 {append text [string repeat [card "HISTORY [rnd 1000]"] [rnd 80]]}
        }
    }
    return $text
}

# ---- channels ---------------------------------------------------------------------------------

set devnull [open /dev/null wb]
set devfull [open /dev/full wb]
fconfigure $devfull -buffering none
set readonly [open [file join $here corpus file [lindex [lsort [glob -tails \
    -directory [file join $here corpus file] *]] 0]] rb]
set closed [open /dev/null wb]
close $closed
# A non-blocking pipe: Kelpa reads it as a blocking one, so its write end is closed after a
# damaged file is written into it (a read waits for bytes that would never come otherwise).
lassign [chan pipe] piper pipew
fconfigure $piper -translation binary -blocking 0
fconfigure $pipew -translation binary
puts -nonewline $pipew [string range [damage [pick $fileseeds]] 0 59999]
close $pipew
set channels [list $devnull $devfull $readonly $closed $piper nosuchchannel]

# A binary channel over a damaged copy of one of the file seeds, at its start.
proc fitsfile {} {
    set path [file join $::tmp f[rnd 4].fits]
    set f [open $path wb]
    puts -nonewline $f [damage [pick $::fileseeds]]
    close $f
    open $path rb
}

# ---- objects ----------------------------------------------------------------------------------

set objects {}
set nobj 0

# Makes one object from a damaged header (init), a damaged file (read) or nothing (new).
proc makeobject {} {
    set name ::fz::o[incr ::nobj]
    switch [rnd 4] {
        0 {set rc [catch {kelpa new $name} msg]}
        1 {
            set f [fitsfile]
            set rc [catch {kelpa read $name $f} msg]
            close $f
        }
        default {set rc [catch {kelpa init $name [damage [pick $::headerseeds]]} msg]}
    }
    if {$rc == 0} {lappend ::objects $name}
    if {$rc == 1 && $msg eq ""} {fail "kelpa: error without a message" {}}
}

proc dropobject {} {
    if {![llength $::objects]} return
    set i [rnd [llength $::objects]]
    rename [lindex $::objects $i] {}
    set ::objects [lreplace $::objects $i $i]
}

# ---- words ------------------------------------------------------------------------------------

set subcommands {
    basic image table cards ncard data seek nth simple name extn bitpix pcount gcount databytes
    datapixels datablocks naxis hasbscale bscale hasbzero bzero hasblank blank tfields field
    getrec headwrite dataskip headgetl headgeti headgetr headgets headsetl headseti headsetr
    headsets headinsl headinsi headinsr headinsv headappl headappi headappr headapps headappv
    headdel cardapp synchead syncdata
}
set oddsubs {{} NTH nth2 kelpa Basic { } headget}
set numbers {
    0 1 2 3 5 8 10 12 36 80 999 1000 -1 -2 -80 2147483647 2147483648 -2147483648 -2147483649
    4294967296 9223372036854775807 -9223372036854775808 18446744073709551616 1e308 -1e308 1e400
    1.5 -0.5 0x10 0o17 0b101 1_000 NaN nan Inf -inf 5e-324 +7 { 3 } 3.
}
set keywords {
    SIMPLE XTENSION BITPIX NAXIS NAXIS1 NAXIS2 NAXIS999 EXTEND EXTNAME BSCALE BZERO BLANK
    TFIELDS TFORM1 TTYPE1 TBCOL1 HISTORY COMMENT CONTINUE END {} { } LONGKEYWORD naxis
}
set fieldnames {type n size width offset format heap name unit disp prec has_scale scale has_zero
    zero has_blank blank bogus}
set texts [list {} { } a {'quoted' text} \{ \} {[expr 1]} {$x} "a\0b" "\xff\xfe" \
    [string repeat x 100] [string repeat ' 50] [card {SIMPLE  =                    T}] \
    [card END] [card "HISTORY text"]]

proc word {} {
    switch [rnd 10] {
        0 - 1 - 2 {pick $::numbers}
        3 {pick $::keywords}
        4 {pick $::texts}
        5 {randbytes 100}
        6 {pick $::channels}
        7 {pick $::fieldnames}
        8 {randbytes 3000}
        9 {expr {[rnd 2] ? [rnd 20] : -[rnd 5]}}
    }
}

# ---- the run ----------------------------------------------------------------------------------

proc show {words} {
    set out {}
    foreach w $words {
        lappend out [expr {[string length $w] > 60 ? "<[string length $w] bytes>" : $w}]
    }
    return $out
}

proc fail {what words} {
    puts stderr "tcl_driver: FAILED (seed $::opt(-seed), call $::call): $what"
    puts stderr "  words: [show $words]"
    exit 1
}

# The word counts each subcommand takes, from the usage listing of an object with every
# description ("a [b]": 1 or 2 words; "?value?": 0 or 1).
kelpa init ::fz::probe [pick $headerseeds]
catch {::fz::probe} listing
rename ::fz::probe {}
set arity [dict create]
foreach line [split [string trim $listing \n] \n] {
    regexp {kelpa (\S+) ?(.*)} $line -> sub args
    set min [llength [regsub -all {\[.*\]|\?value\?} $args {}]]
    set max [llength [string map {\[ { } \] { } ? { }} $args]]
    dict set arity $sub [list $min $max]
}

for {set i 0} {$i < 12} {incr i} {makeobject}
set counts [dict create ok 0 error 0]
for {set call 0} {$call < $opt(-calls)} {incr call} {
    # Now and then objects come and go, and the kelpa command itself gets odd words.
    switch [rnd 200] {
        0 {makeobject}
        1 {dropobject}
        2 {
            # Names stay in ::fz (a random word could name a command the driver uses).
            set words [list [pick {new init read bogus {}}]]
            if {[rnd 4]} {
                lappend words ::fz::k[rnd 5]
                for {set k [rnd 3]} {$k > 0} {incr k -1} {lappend words [word]}
            }
            set rc [catch {kelpa {*}$words} msg]
            if {$rc == 1 && $msg eq ""} {fail "kelpa: error without a message" $words}
            if {$rc == 0 && ![llength [info commands $msg]]} {
                fail "kelpa: success without a command" $words
            }
            if {$rc == 0 && [llength $words] == 1} {rename $msg {}}
            catch {rename ::fz::k[rnd 5] {}}
        }
    }
    while {[llength $objects] < 4} {makeobject}
    set obj [pick $objects]
    set sub [expr {[rnd 50] ? [pick $subcommands] : [pick $oddsubs]}]
    # Mostly as many words as the subcommand takes, sometimes any number.
    set nwords [rnd 6]
    if {[dict exists $arity $sub] && [rnd 4]} {
        lassign [dict get $arity $sub] min max
        set nwords [expr {$min + [rnd [expr {$max - $min + 1}]]}]
    }
    set words {}
    for {set k $nwords} {$k > 0} {incr k -1} {lappend words [word]}
    if {$sub eq "getrec" && [rnd 2]} {lset words 0 [randbytes 400]}

    set before [list [$obj ncard] [$obj cards]]
    set rc [catch {$obj $sub {*}$words} msg]
    if {$opt(-verbose)} {puts "[show [list $obj $sub {*}$words]] -> $rc [show [list $msg]]"}
    switch -- $rc {
        0 {dict incr counts ok}
        1 {
            dict incr counts error
            if {$msg eq ""} {fail "error without a message" [list $sub {*}$words]}
            if {[list [$obj ncard] [$obj cards]] ne $before} {
                fail "a failed call changed the header ($msg)" [list $sub {*}$words]
            }
        }
        default {fail "return code $rc ($msg)" [list $sub {*}$words]}
    }
}

foreach obj $objects {rename $obj {}}
foreach ch [list $devnull $readonly $piper] {close $ch}
catch {close $devfull}
file delete -force $tmp
puts "tcl_driver: seed $opt(-seed): $opt(-calls) calls, [dict get $counts ok] ok,\
    [dict get $counts error] errors, [expr {$nobj}] objects"
