#!/bin/sh
# The driver demo's lines reach a pipe as they are printed, not all at its end: the first line
# ("demo: <device> ...") is read while the demo is still streaming that device.
# usage: DemoLines.sh <tessik_driver_demo>
demo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/lines"
"$demo" --out "$work/frames" --seconds 3 --scenario plovera > "$work/lines" &
pid=$!
exec 3< "$work/lines"
IFS= read -r first <&3
# Still running: neither gone nor a zombie waiting to be reaped.
state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
if [ -z "$state" ] || [ "$state" = Z ]; then
    printf "the first line came only when the demo ended: %s\n" "$first"
    exit 1
fi
case "$first" in
    "demo: Tessik PloverA"*) ;;
    *) printf "unexpected first line: %s\n" "$first"; exit 1 ;;
esac
cat <&3 > /dev/null
wait "$pid"
