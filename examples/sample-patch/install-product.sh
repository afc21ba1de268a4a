#!/usr/bin/env bash
# Lays out the sample product for the sample patch: its program and an older
# settings file under <TRELMON_ROOT>/drives/C/SampleProduct, the registry value the
# patcher detects the directory by, and its service registration.
# Usage: examples/sample-patch/install-product.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install-product.sh BUILD_DIR}
root=${TRELMON_ROOT:?set TRELMON_ROOT to the platform root to use}
dir="$root/drives/C/SampleProduct"
mkdir -p "$dir/bin" "$dir/config" "$dir/log"
cp "$build/bin/product" "$dir/bin/product"
printf '# Sample product settings\ngreeting=hello\n' > "$dir/config/product.cfg"
"$build/bin/regtool" set 'SOFTWARE\Trelmon\SampleProduct' InstallDir --string 'C:\SampleProduct'
"$build/bin/regtool" set 'SYSTEM\CurrentControlSet\Services\SampleProduct' ImagePath \
  --string 'C:\SampleProduct\bin\product --lock TrelmonProductLock'
echo "sample product laid out in $dir (C:\\SampleProduct)"
