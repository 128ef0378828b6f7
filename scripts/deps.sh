#!/usr/bin/env bash
# Installs what building (and, with "test", testing) Velmaro needs from
# Debian's archive, only when something is missing. Used by both README
# commands and by CI.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libssl-dev libcurl4-openssl-dev libgmime-3.0-dev
          libpcre2-dev libsqlite3-dev nlohmann-json3-dev libboost-dev openssl ca-certificates)
if [ "${1:-}" = "test" ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
