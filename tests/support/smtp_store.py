"""SMTP server for the mail tests: aiosmtpd storing every accepted message as a file.

usage: /usr/bin/python3 smtp_store.py DIR HOST PORT

Each message goes to DIR/msg-N.eml (the data as received, dots unstuffed) with DIR/msg-N.env
beside it (line 1 the sender, then one recipient per line). DIR/events.log gets one line per
connection ("CONNECT"), HELO, MAIL, RCPT, DATA and QUIT command, in arrival order. Recipients whose
address contains "refused" are answered 550. Once listening, the port actually bound is
written to DIR/ready. Stops on SIGTERM or when its parent goes away.
"""
import asyncio
import os
import signal
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

DIR = sys.argv[1]
HOST = sys.argv[2]
PORT = int(sys.argv[3])
lock = threading.Lock()
count = 0


def event(text):
    with lock:
        with open(os.path.join(DIR, "events.log"), "a") as f:
            f.write(text + "\n")


class Handler:
    async def handle_HELO(self, server, session, envelope, hostname):
        event("HELO " + hostname)
        session.host_name = hostname
        return "250 {}".format(server.hostname)

    async def handle_MAIL(self, server, session, envelope, address, options):
        event("MAIL " + address)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        event("RCPT " + address)
        if "refused" in address:
            return "550 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        global count
        with lock:
            count += 1
            n = count
        base = os.path.join(DIR, "msg-%d" % n)
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.content)
        with open(base + ".env", "w") as f:
            f.write(envelope.mail_from + "\n")
            for r in envelope.rcpt_tos:
                f.write(r + "\n")
        os.rename(base + ".tmp", base + ".eml")
        return "250 OK"


class LoggingSMTP(SMTP):
    def connection_made(self, transport):
        event("CONNECT")
        super().connection_made(transport)

    async def smtp_DATA(self, arg):
        event("DATA")
        await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        event("QUIT")
        await super().smtp_QUIT(arg)


class LoggingController(Controller):
    def factory(self):
        return LoggingSMTP(self.handler, hostname="smtp.test")


def main():
    controller = LoggingController(Handler(), hostname=HOST, port=PORT, ready_timeout=10)
    try:
        controller.start()
    except Exception as e:  # noqa: BLE001 - any bind failure ends the server
        print("cannot listen on %s:%d: %s" % (HOST, PORT, e), file=sys.stderr)
        sys.exit(3)
    port = controller.server.sockets[0].getsockname()[1]
    with open(os.path.join(DIR, "ready.tmp"), "w") as f:
        f.write("%d\n" % port)
    os.rename(os.path.join(DIR, "ready.tmp"), os.path.join(DIR, "ready"))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    parent = os.getppid()
    while not stop.is_set():
        if os.getppid() != parent:
            break
        stop.wait(0.2)
    controller.stop()


if __name__ == "__main__":
    main()
