# Sourced by the shell tests that end processes they started in the background.
# shellcheck shell=bash

# Whether process $1 is still a child of this script. A process id that has
# ended can be handed to an unrelated process (the counter wraps within a
# minute or two while the suite runs), which must never be signalled: a
# stale id once ended the wineserver every other test was using.
is_our_child() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }   # past the command name, which may hold spaces
    set -- $stat
    [ "${2:-}" = "$$" ]
}

# Ends process $1 (signal $2, TERM by default) if it is still ours.
kill_if_ours() {
    is_our_child "$1" && kill "-${2:-TERM}" "$1" 2>/dev/null || true
}
