#!/usr/bin/env bash
# sri.sh: checks the integrity hashes of the two page scripts that web/head.html loads from
# /vendor (jQuery 1.9.1 and the jQuery Form plugin); with --write, puts the right hashes into
# head.html instead.
#
# A browser runs such a script only when its bytes hash to the value in the page, so the hash
# must be that of the file the program serves. The program embeds the package files that
# `npm ci` installs under web/node_modules from package-lock.json (devDependencies
# "jquery-1.9.1" and "jquery-form", whose own integrity npm has checked) byte for byte, and the
# hash is computed from those same files; web/CMakeLists.txt names them (vendor_files).
#
# Usage: web/sri.sh [--write]      exit status 1 when a hash differs (and --write is not given)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
head_html=$here/head.html
modules=$here/node_modules

# Parallel lists: the address in head.html, the package directory and its version, the file.
urls=("/vendor/jquery-1.9.1.min.js"
      "/vendor/jquery.form-4.3.0.min.js")
packages=("jquery-1.9.1" "jquery-form")
versions=("1.9.1" "4.3.0")
files=("jquery.min.js" "dist/jquery.form.min.js")

write=false
case "${1:-}" in
  --write) write=true ;;
  "") ;;
  *) echo "usage: $0 [--write]" >&2; exit 2 ;;
esac

status=0
for i in "${!urls[@]}"; do
  url=${urls[$i]}
  package=$modules/${packages[$i]}
  if [[ ! -f $package/package.json ]]; then
    echo "sri.sh: $package is missing; run npm ci in web/ first" >&2
    exit 2
  fi
  version=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' \
            "$package/package.json")
  if [[ $version != "${versions[$i]}" ]]; then
    echo "sri.sh: ${packages[$i]} is version $version, the page loads ${versions[$i]}" >&2
    exit 2
  fi
  want="sha384-$(openssl dgst -sha384 -binary "$package/${files[$i]}" | openssl base64 -A)"

  line=$(grep -F "src=\"$url\"" "$head_html" || true)
  if [[ -z $line ]]; then
    echo "sri.sh: head.html does not load $url" >&2
    exit 2
  fi
  have=$(sed -n 's/.*integrity="\([^"]*\)".*/\1/p' <<<"$line")
  if [[ $have == "$want" ]]; then
    echo "ok       $url $want"
  elif $write; then
    # Base64 holds "/" and "+" but never "|".
    sed -i "\|src=\"$url\"| s|integrity=\"[^\"]*\"|integrity=\"$want\"|" "$head_html"
    echo "written  $url $want"
  else
    echo "MISMATCH $url: head.html has ${have:-no hash}, the published file is $want" >&2
    status=1
  fi
done
exit $status
