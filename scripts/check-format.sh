#!/usr/bin/env bash
# Checks that the C and C++ lines changed since a base commit follow the
# committed .clang-format (lines nobody touched are left as they are).
# Prints the formatting diff and exits 1 when a touched line is unformatted.
#
# The base, first that applies:
#   1. FORMAT_BASE (any revision), e.g. FORMAT_BASE=main bash scripts/check-format.sh
#   2. the merge-base with main / origin/main, when that is not HEAD (a branch)
#   3. the commit named in .ci/format-base, when it is an ancestor of HEAD
#      (main after a landing: the main commit the landing started from)
#   4. HEAD~1 (the first parent: a whole merged branch for a merge commit)
# A clone too shallow to hold any of them skips the check with a message.
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
GIT_CLANG_FORMAT=${GIT_CLANG_FORMAT:-git-clang-format-14}
if ! command -v "$CLANG_FORMAT" > /dev/null || ! command -v "$GIT_CLANG_FORMAT" > /dev/null; then
  echo "format: $CLANG_FORMAT / $GIT_CLANG_FORMAT not installed; run scripts/install-deps.sh" >&2
  exit 1
fi

head=$(git rev-parse HEAD)
is_usable() {  # an existing commit, an ancestor of HEAD, not HEAD itself
  local c
  c=$(git rev-parse --verify --quiet "$1^{commit}" 2> /dev/null) || return 1
  [ "$c" != "$head" ] && git merge-base --is-ancestor "$c" "$head" 2> /dev/null
}

base=""
why=""
if [ -n "${FORMAT_BASE:-}" ]; then
  if ! git rev-parse --verify --quiet "${FORMAT_BASE}^{commit}" > /dev/null; then
    echo "format: FORMAT_BASE=$FORMAT_BASE is not a commit in this clone" >&2
    exit 1
  fi
  base=$FORMAT_BASE
  why="FORMAT_BASE"
fi
if [ -z "$base" ]; then
  for ref in main origin/main; do
    mb=$(git merge-base HEAD "$ref" 2> /dev/null) || continue
    if is_usable "$mb"; then
      base=$mb
      why="merge-base with $ref"
      break
    fi
  done
fi
if [ -z "$base" ] && [ -f .ci/format-base ]; then
  named=$(sed -e 's/#.*//' .ci/format-base | tr -d '[:space:]')
  if [ -n "$named" ]; then
    if is_usable "$named"; then
      base=$named
      why=".ci/format-base"
    else
      echo "format: .ci/format-base names $named, which is not an earlier commit in this clone; trying HEAD~1"
    fi
  fi
fi
if [ -z "$base" ] && is_usable HEAD~1; then
  base=HEAD~1
  why="first parent"
fi
if [ -z "$base" ]; then
  echo "format: skipped, no base commit in this clone (shallow clone?); set FORMAT_BASE or fetch more history"
  exit 0
fi

echo "format: checking lines changed since $(git rev-parse --short "$base") ($why)"
out=$("$GIT_CLANG_FORMAT" --binary "$(command -v "$CLANG_FORMAT")" --extensions c,h,cc,cpp,cxx,hpp,hh \
  --diff "$base" -- 2>&1) || {
  echo "$out" >&2
  echo "format: git-clang-format failed" >&2
  exit 1
}
if grep -q '^diff --git' <<< "$out"; then
  echo "$out"
  echo "format: touched lines are not formatted; fix with:" \
    "$GIT_CLANG_FORMAT --binary $CLANG_FORMAT $(git rev-parse --short "$base")" >&2
  exit 1
fi
echo "format: ok"
