#!/usr/bin/env bash
# Installs what is missing, builds an optimised velmaro, lays out a runnable
# directory (run/: executable, templates/, data/, config.json) and starts the
# server. The operator's run/config.json is never overwritten.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
run_dir="${VELMARO_RUN_DIR:-$root/run}"

scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMARO_TESTS=OFF >/dev/null
cmake --build build/release -j2 --target velmaro

mkdir -p "$run_dir/data" "$run_dir/templates"
install -m 0755 build/release/src/velmaro "$run_dir/velmaro"
cp templates/*.html "$run_dir/templates/"
if [ ! -e "$run_dir/config.json" ]; then
  cp config.example.json "$run_dir/config.json"
  chmod 600 "$run_dir/config.json"
  echo "Created $run_dir/config.json from config.example.json; edit it to add your mail account."
fi

host="${VELMARO_HOST:-127.0.0.1}"
port="${VELMARO_PORT:-8765}"
echo "Starting Velmaro at http://$host:$port/"
echo "First administrator: user 'admin'; a generated password is written to $run_dir/data/initial_admin_password.txt on the first start."
exec "$run_dir/velmaro"
