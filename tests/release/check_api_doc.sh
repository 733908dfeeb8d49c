#!/usr/bin/env bash
# docs/api.md against the export table: every name of src/mvksapi.def appears
# in it, each Ks export has a section of its own (and no section names an
# export that does not exist), and the alias table pairs each older name with
# the export the table maps it to.
# Usage: check_api_doc.sh DEF_FILE API_MD
set -euo pipefail
def=$1 doc=$2
fail=0
problem() { echo "api.md: $*"; fail=1; }

# "Name@N" or "Alias@N = Name@N" lines, undecorated.
entries=$(sed -n 's/^[[:space:]]*\([A-Za-z][A-Za-z0-9]*\)@[0-9]*\([[:space:]]*=[[:space:]]*\([A-Za-z][A-Za-z0-9]*\)@[0-9]*\)\{0,1\}[[:space:]]*$/\1 \3/p' "$def")
[ "$(echo "$entries" | wc -l)" -eq 67 ] || problem "expected 67 entries in $def, read $(echo "$entries" | wc -l)"

names=$(echo "$entries" | tr ' ' '\n' | grep . | sort -u)
for name in $names; do
    grep -qF "\`$name\`" "$doc" || problem "\`$name\` does not appear"
done

exports=$(echo "$entries" | awk 'NF == 1 {print $1}' | sort)
sections=$(sed -n 's/^### `\(Ks[A-Za-z0-9]*\)`$/\1/p' "$doc" | sort)
missing=$(comm -23 <(echo "$exports") <(echo "$sections"))
extra=$(comm -13 <(echo "$exports") <(echo "$sections"))
[ -z "$missing" ] || problem "no section for: $(echo $missing)"
[ -z "$extra" ] || problem "sections for exports that do not exist: $(echo $extra)"
[ "$(echo "$sections" | uniq -d | grep -c . || true)" -eq 0 ] || problem "an export has two sections"

while read -r alias target; do
    [ -n "$target" ] || continue
    grep -qxF "| \`$alias\` | \`$target\` |" "$doc" || problem "alias table lacks the row \`$alias\` -> \`$target\`"
done <<< "$entries"
rows=$(grep -cE '^\| `[A-Za-z]+` \| `Ks[A-Za-z]+` \|$' "$doc" || true)
aliases=$(echo "$entries" | awk 'NF == 2' | wc -l)
[ "$rows" -eq "$aliases" ] || problem "alias table has $rows rows for $aliases aliases"

echo "names: $(echo "$names" | wc -l), export sections: $(echo "$sections" | grep -c .), alias rows: $rows"
[ $fail -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
