#!/usr/bin/python3
"""A throwaway SMTP server for tests, built on aiosmtpd.

Listeners on 127.0.0.1 (each only when its port is given):
  --starttls-port  plain SMTP that demands STARTTLS before MAIL and AUTH
  --tls-port       SMTP over implicit TLS
  --plain-port     plain SMTP without STARTTLS and without AUTH, for clients
                   that must refuse to go on without TLS
The TLS listeners accept exactly one user and password.

Every accepted message is written to --outdir as N.eml (the bytes as received)
beside N.json ({"mail_from", "rcpt_tos"}); N.json appears last, by rename, so a
reader that sees it sees a complete pair. Both exist before the client gets its
250 answer to DATA. --refuse names a recipient answered with 550.

When every listener is up, the file "ready" appears in --outdir. SIGTERM (or
SIGINT) stops the server.
"""

import argparse
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class RecordingHandler:
    def __init__(self, outdir, refused):
        self.outdir = outdir
        self.refused = refused.lower()
        self.lock = threading.Lock()
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refused and address.lower() == self.refused:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            number = self.count
        base = os.path.join(self.outdir, str(number))
        with open(base + ".eml", "wb") as out:
            out.write(envelope.original_content)
        meta = {"mail_from": envelope.mail_from, "rcpt_tos": list(envelope.rcpt_tos)}
        with open(base + ".json.tmp", "w", encoding="utf-8") as out:
            json.dump(meta, out, ensure_ascii=False)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 OK"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and auth_data.login == user.encode("utf-8")
            and auth_data.password == password.encode("utf-8")
        )
        # handled=False makes aiosmtpd itself answer a failure with 535;
        # otherwise it sends nothing and the client waits forever.
        return AuthResult(success=ok, handled=False)

    return authenticate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--outdir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--starttls-port", type=int)
    parser.add_argument("--tls-port", type=int)
    parser.add_argument("--plain-port", type=int)
    parser.add_argument("--refuse", default="")
    args = parser.parse_args()

    # Blocked before any controller thread exists, so that the threads inherit
    # the mask and only sigwait below ever receives the signal.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = RecordingHandler(args.outdir, args.refuse)
    authenticator = make_authenticator(args.user, args.password)

    controllers = []
    if args.starttls_port:
        controllers.append(
            Controller(
                handler,
                hostname="127.0.0.1",
                port=args.starttls_port,
                tls_context=context,
                require_starttls=True,
                auth_require_tls=True,
                auth_required=True,
                authenticator=authenticator,
            )
        )
    if args.tls_port:
        controllers.append(
            Controller(
                handler,
                hostname="127.0.0.1",
                port=args.tls_port,
                ssl_context=context,
                # aiosmtpd only recognises TLS begun by STARTTLS; on this
                # listener the whole connection is TLS already.
                auth_require_tls=False,
                auth_required=True,
                authenticator=authenticator,
            )
        )
    if args.plain_port:
        controllers.append(Controller(handler, hostname="127.0.0.1", port=args.plain_port))

    started = []
    try:
        for controller in controllers:
            controller.start()
            started.append(controller)
        with open(os.path.join(args.outdir, "ready"), "w") as out:
            out.write(str(os.getpid()))
        signal.sigwait(stop_signals)
    finally:
        for controller in started:
            controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
