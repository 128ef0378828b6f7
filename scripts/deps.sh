#!/usr/bin/env bash
# Installs what building (and, with "test", testing) Velmaro needs from
# Debian's archive, only when something is missing. Used by both README
# commands and by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libssl-dev libcurl4-openssl-dev libgmime-3.0-dev
          libpcre2-dev libsqlite3-dev nlohmann-json3-dev libboost-dev openssl ca-certificates)
mode="${1:-}"
if [ "$mode" = "test" ]; then
  # Browser tests drive Debian's Chromium through playwright-core (npm);
  # IMAP and SMTP tests run a throwaway dovecot and aiosmtpd.
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev chromium fonts-wqy-microhei nodejs npm
             dovecot-imapd python3-aiosmtpd sqlite3)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A machine may bring its own Node.js; Debian's is only needed without one.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$mode" = "test" ] && [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
