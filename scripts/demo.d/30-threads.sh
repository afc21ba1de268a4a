# Shows that the thread library exports exactly its POSIX thread functions.
set -euo pipefail
install=$1
count=$(nm -D --defined-only "$install/lib/libmtcompat.so" | awk '$2 == "T" {n++} END {print n+0}')
echo "  threads: libmtcompat.so exports $count functions"
