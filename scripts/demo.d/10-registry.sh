# Registers the installation with the post-install step, reads it back the way the
# plug-in finds its installation, and shows what detect suggests to the installer.
set -euo pipefail
install=$1
key='SOFTWARE\Orvik\Halden\Quorel\Sarnet Message Broker'
"$install/bin/setupfinish" "$install" | sed 's/^/  setupfinish: /'
echo "  registry: InstallDir = $("$install/bin/regtool" query "$key" InstallDir)"
"$install/bin/regtool" list 'SOFTWARE\Orvik\Halden\Quorel' | sed 's/^/  registry: /'
echo "  detect: $("$install/bin/detect")"
