#!/usr/bin/env bash
# Checks every include edge between the folders of src/ against the tables
# of src/README.md: which folder may include which, and the exceptions by
# header. Fails on an edge no row allows, on a folder without a row, on an
# include that names no folder, and on an exception that nothing uses.
set -euo pipefail
src=$1
readme="$src/README.md"
[ -f "$readme" ] || { echo "no $readme"; echo "0 passed, 1 failed"; exit 1; }

# "folder allowed..." per row of the first table; "folder header" per row of the second.
rules=$(awk '/^## Who may include whom/ {t=1; next} /^## / {t=0}
  t && /^\| `/ { n=split($0, c, "|"); f=c[2]; gsub(/[` ]/, "", f); a=c[3]
    if (a ~ /every folder/) a="*"; else if (a ~ /nothing/) a=""
    gsub(/[`,]/, " ", a); print f, a }' "$readme")
exceptions=$(awk '/^## Includes against the order/ {t=1; next} /^## / {t=0}
  t && /^\| `/ { n=split($0, c, "|"); f=c[2]; h=c[3]; gsub(/[` ]/, "", f); gsub(/[` ]/, "", h); print f, h }' "$readme")
[ -n "$rules" ] || { echo "no folder table in $readme"; echo "0 passed, 1 failed"; exit 1; }

declare -A allowed
while read -r folder rest; do allowed[$folder]=" $rest "; done <<< "$rules"
declare -A excepted used
while read -r folder header; do
    [ -n "$folder" ] || continue
    excepted["$folder $header"]=1
done <<< "$exceptions"

fail=0
edges=0
files=0
while IFS= read -r file; do
    rel=${file#"$src"/}
    folder=${rel%%/*}
    [ "$folder" != "$rel" ] || continue  # files of src/ itself
    files=$((files + 1))
    if [ -z "${allowed[$folder]+x}" ]; then
        echo "src/$rel: folder $folder has no row in src/README.md"
        fail=1
        continue
    fi
    while IFS= read -r inc; do
        [ -n "$inc" ] || continue
        edges=$((edges + 1))
        target=${inc%%/*}
        if [ "$target" = "$inc" ]; then
            [ "$inc" = "mvksapi.h" ] && continue
            echo "src/$rel: #include \"$inc\" names no folder"
            fail=1
            continue
        fi
        [ "$target" = "$folder" ] && continue
        if [ -z "${allowed[$target]+x}" ]; then
            echo "src/$rel: #include \"$inc\": no folder $target in src/README.md"
            fail=1
            continue
        fi
        case "${allowed[$folder]}" in *" * "* | *" $target "*) continue ;; esac
        if [ -n "${excepted["$folder $inc"]+x}" ]; then
            used["$folder $inc"]=1
            continue
        fi
        echo "src/$rel: #include \"$inc\" points up: $folder may not include $target (src/README.md)"
        fail=1
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort)

for key in "${!excepted[@]}"; do
    if [ -z "${used[$key]+x}" ]; then
        echo "src/README.md allows $key, but no file includes it: drop the row"
        fail=1
    fi
done

echo "include edges: $edges in $files files; exceptions used: ${#used[@]}"
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
