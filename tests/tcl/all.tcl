# all.tcl -- runs every tcltest suite of this directory in one interpreter and exits nonzero
# when a test failed or a test file raised an error, so a runner that reads only the exit
# status misses nothing. Temporary files go to a directory of their own, removed at the end.
package require tcltest 2
namespace import ::tcltest::*

set tmp [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] kelpa-tcl-[pid]]
file mkdir $tmp
configure -testdir [file dirname [file normalize [info script]]] -tmpdir $tmp -singleproc 1 \
    {*}$argv
set failed [runAllTests]
file delete -force $tmp
exit [expr {$failed ? 1 : 0}]
