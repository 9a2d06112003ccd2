#!/bin/sh
# manpages.sh -- renders each manual page the way man does, with groff's warnings on; any
# warning fails the test. Skipped (77) without groff.
#
#   manpages.sh PAGE...
command -v groff >/dev/null 2>&1 || { echo "manpages: no groff; skipped" >&2; exit 77; }
status=0
for page in "$@"; do
    warnings=$(MANWIDTH=80 groff -k -t -mandoc -Tutf8 -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "$page:" >&2
        echo "$warnings" >&2
        status=1
    fi
done
exit $status
