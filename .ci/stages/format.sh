#!/usr/bin/env bash
# CI: the C and C++ sources are formatted as .clang-format says, and their includes keep to
# the layers. Every git-tracked *.c, *.h, *.cpp and *.hpp file is checked with Debian 12's
# clang-format (14); the files it would change are printed, and any of them fails the stage.
# `clang-format -i FILE...` formats them. Then scripts/check-layers.py reads the tree's include
# graph: an include from a lower layer to a higher one, or a cycle, fails the stage. As root on
# Debian 12 it installs clang-format and python3 first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"

ci_install clang-format python3
cd "$root"
clang-format --version
differ=()
checked=0
while IFS= read -r -d '' file; do
    checked=$((checked + 1))
    clang-format --style=file --dry-run -Werror "$file" >/dev/null 2>&1 || differ+=("$file")
done < <(git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp')
if [ ${#differ[@]} -gt 0 ]; then
    echo "not formatted as .clang-format says (${#differ[@]} of $checked files):" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
fi
echo "all $checked C and C++ files are formatted as .clang-format says"
python3 scripts/check-layers.py
