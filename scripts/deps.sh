#!/usr/bin/env bash
# Installs the system packages and Python packages the build and the tests need, when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < packages.apt
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing system packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

stamp=build/.pip-$(sha1sum requirements-test.txt | cut -c1-12)
if [ ! -f "$stamp" ]; then
  $PY -m pip install -q --disable-pip-version-check -r requirements-test.txt
  mkdir -p build && touch "$stamp"
fi

# MEDCoupling's wheels do not cover every platform: its test is skipped where it does not install.
optional=build/.pip-medcoupling
if [ ! -f "$optional" ]; then
  $PY -m pip install -q --disable-pip-version-check medcoupling \
    || echo "medcoupling does not install here: the MEDCoupling round trip is skipped"
  mkdir -p build && touch "$optional"
fi
