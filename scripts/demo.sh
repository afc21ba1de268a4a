#!/usr/bin/env bash
# The main job: build, install a demo layout under a temporary directory and run
# what the system can do end to end so far. It says what it ran.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" plain
demo=$(mktemp -d /tmp/trelmon-demo-XXXXXX)
trap 'rm -rf "$demo"' EXIT
cmake --install "$here/build/plain" --prefix "$demo/install" >/dev/null
echo "demo: installed layout in $demo/install:"
(cd "$demo/install" && find . -type f | sort | sed 's/^/  /')
export TRELMON_ROOT="$demo/root"
for step in "$here"/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo "demo: running $(basename "$step")"
  bash "$step" "$demo/install" "$here/build/plain"
done
echo "demo: done"
