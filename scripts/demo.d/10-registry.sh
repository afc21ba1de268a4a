# Records the installation directory in the registry, as the post-install step
# does, and reads it back the way the plug-in finds its installation.
set -euo pipefail
install=$1
key='SOFTWARE\Orvik\Halden\Quorel\Sarnet Message Broker'
"$install/bin/regtool" set "$key" InstallDir --string "$install"
echo "  registry: InstallDir = $("$install/bin/regtool" query "$key" InstallDir)"
"$install/bin/regtool" list 'SOFTWARE\Orvik\Halden\Quorel' | sed 's/^/  registry: /'
