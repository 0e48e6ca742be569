"""aiosmtpd handler that drops each message it accepts into a directory.

Run by servers.sh as
    /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:25 -c maildrop.MailDrop MAILDIR
with this directory on PYTHONPATH.

For the N-th message (counting from 1) it writes
    MAILDIR/N.env   the envelope as JSON: helo, mail_from, rcpt_tos
    MAILDIR/N.eml   the message data exactly as received, dot-unstuffed,
                    line ends as the client sent them
N is zero-padded to four digits. Both files appear by rename, .env before
.eml, so a test that sees N.eml can read both whole.

Refusals, for the tests of what a client makes of them:
    a recipient whose local part is "refused" is answered 550;
    one whose local part is "refused-first" is answered 550 the first time
    a session names it, and accepted after (a refused message, then an
    accepted one, in one dialogue);
    a message holding the line REFUSE_LINE (CR LF ended) is answered 550 at
    the end of its data and not stored (it takes no number).
"""

import json
import os

REFUSE_LINE = b"X-Maildrop: refuse"


class MailDrop:
    def __init__(self, maildir):
        self.maildir = maildir
        os.makedirs(maildir, exist_ok=True)
        self.count = len([n for n in os.listdir(maildir) if n.endswith(".eml")])

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("MailDrop takes one argument: the mail directory")
        return cls(args[0])

    def _drop(self, name, data):
        path = os.path.join(self.maildir, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("refused@"):
            return "550 No such user here"
        if address.lower().startswith("refused-first@") and not getattr(
            session, "maildrop_refused_first", False
        ):
            session.maildrop_refused_first = True
            return "550 Not this time"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.content
        if isinstance(content, str):
            content = content.encode("utf-8", "surrogateescape")
        if b"\r\n" + REFUSE_LINE + b"\r\n" in b"\r\n" + content:
            return "550 Message refused"
        self.count += 1
        stem = "%04d" % self.count
        env = {
            "helo": session.host_name,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
        }
        self._drop(stem + ".env", json.dumps(env, indent=1).encode() + b"\n")
        self._drop(stem + ".eml", content)
        return "250 Message accepted for delivery"
