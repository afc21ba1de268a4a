# Builds a small installation manifest with hivetool and shows it as the patch
# installer would save it.
set -euo pipefail
install=$1
manifest=$(mktemp -d)/.manifest.hive
hive="$install/bin/hivetool"
"$hive" set "$manifest" 'Components/broker/CurrentRevision' 2
"$hive" set "$manifest" 'Components/broker/Revisions' '1 2'
"$hive" set "$manifest" 'Components/flowtap/CurrentRevision' 1
echo "  manifest: components: $("$hive" list "$manifest" Components | tr '\n' ' ')"
echo "  manifest: broker revision $("$hive" get "$manifest" 'Components/broker/CurrentRevision')"
"$hive" dump "$manifest" | sed 's/^/  manifest| /'
rm -rf "$(dirname "$manifest")"
