#!/usr/bin/env bash
# Rewrites the expected outputs of the mail corpus from the current parser
# (tests/corpora/mails/NAME.eml -> NAME.json). Review the diff before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${VELMARO_PARSE_TOOL:-build/test/src/tools/velmaro-parse}"
cmake --build build/test -j2 --target velmaro-parse
cd tests/corpora/mails
for mail in *.eml; do
  "$OLDPWD/$tool" --year 2026 "$mail" | python3 -c 'import json,sys; print(json.dumps(json.loads(sys.stdin.read()), ensure_ascii=False, indent=2))' > "${mail%.eml}.json"
done
