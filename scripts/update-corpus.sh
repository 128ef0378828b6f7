#!/usr/bin/env bash
# Rewrites the expected outputs of the mail corpus from the current parser
# (tests/corpora/mails/NAME.eml -> NAME.json). Review the diff before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${VELMARO_PARSE_TOOL:-build/test/src/tools/velmaro-parse}"
cmake --build build/test -j2 --target velmaro-parse
cd tests/corpora/mails
for mail in *.eml; do
  # A mail without a readable Date is dated at the moment it is read; the
  # expectation says "(now)" there and the test accepts any fresh timestamp.
  "$OLDPWD/$tool" --year 2026 "$mail" | python3 -c '
import datetime, json, sys
line = sys.stdin.read()
mail = json.loads(line)
date = datetime.datetime.fromisoformat(mail["email_date_utc"])
if abs((datetime.datetime.now(datetime.timezone.utc) - date).total_seconds()) < 300:
    mail = json.loads(line.replace(mail["email_date_utc"], "(now)"))
print(json.dumps(mail, ensure_ascii=False, indent=2))' > "${mail%.eml}.json"
done
