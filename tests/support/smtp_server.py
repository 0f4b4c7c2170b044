#!/usr/bin/python3
"""SMTP server for the tests, on loopback only (aiosmtpd).

Prints "PORT <n>" on standard output once it listens, then serves until it is
killed. Everything it sees goes to files in --dir:
  commands.log     one line per command: CMD <tab> tls 0/1 <tab> port <tab> argument
                   <tab> queued 0/1 (1: more input had already come with it,
                   as pipelined commands do)
  auth.log         one line per login: MECHANISM <tab> login <tab> ok 0/1 <tab> tls 0/1
  mail-<n>.meta    one per accepted mail: "from", "rcpt" (one line each), "tls",
                   "login", "port" lines, each "key <tab> value"; then the
                   headers as a mail reader reads them (unfolded, encoded
                   words decoded): "subject", and one "header-from",
                   "header-reply-to" or "header-to" line per address
                   ("Display <address>", or the address alone)
  mail-<n>.eml     the mail's data as received (written before mail-<n>.meta)
With --pipelining the server lists PIPELINING in its EHLO answer (it takes
commands in groups whether it lists it or not). With --split-answers every
answer goes out in two pieces, cut inside its line, 20 ms apart.

With --tls the server offers STARTTLS with a certificate made at start by a
test CA; the CA the client should trust is written to <dir>/ca.pem.

With --misbehave the server answers its first client by a script of its own
and writes to <dir>/units the number of pieces it has sent so far:
  endless-greeting   "220-" lines, 64 MiB of them, before the last "220 "
  slow-handshake     after STARTTLS, a TLS record header and then its body a
                     byte at a time, 0.2 s apart (100 bytes, then it closes)
  slow-tls-answer    after STARTTLS and the handshake, the EHLO answer as
                     "250-" lines 0.2 s apart (100 of them, then it closes)
"""

import argparse
import asyncio
import email
import email.policy
import functools
import ipaddress
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

from aiosmtpd.smtp import SMTP, AuthResult


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(d, name):
    key, pem = os.path.join(d, name + ".key"), os.path.join(d, name + ".pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=Quorin test CA " + name,
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, pem


def make_certificates(d, cert_name, untrusted):
    ca_key, ca_pem = make_ca(d, "ca")
    if untrusted:
        ca_key, ca_pem = make_ca(d, "other-ca")
    key, csr, pem = (os.path.join(d, "server" + x) for x in (".key", ".csr", ".pem"))
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + cert_name)
    try:
        ipaddress.ip_address(cert_name)
        san = "IP:" + cert_name
    except ValueError:
        san = "DNS:" + cert_name
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


def clean(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, bytes):
        v = v.decode("utf-8", "replace")
    return str(v).replace("\t", " ").replace("\r", " ").replace("\n", " ")


class Recorder:
    def __init__(self, d):
        self.dir = d
        self.count = 0

    def append(self, name, fields):
        line = "\t".join(clean(f) for f in fields)
        with open(os.path.join(self.dir, name), "a") as f:
            f.write(line + "\n")
            f.flush()

    def mail(self, meta, data):
        self.count += 1
        base = os.path.join(self.dir, "mail-%d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(data)
        with open(base + ".tmp", "w", encoding="utf-8") as f:
            for k, v in meta:
                f.write("%s\t%s\n" % (k, clean(v)))
        os.rename(base + ".tmp", base + ".meta")


def read_headers(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    out = [("subject", msg["subject"])]
    for name in ("from", "reply-to", "to"):
        header = msg[name]
        for a in (header.addresses if header is not None else ()):
            out.append(("header-" + name, "%s <%s>" % (a.display_name, a.addr_spec)
                        if a.display_name else a.addr_spec))
    return out


class Handler:
    def __init__(self, args, recorder):
        self.args = args
        self.rec = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if self.args.no_ehlo:
            return ["502 5.5.1 EHLO not implemented"]
        session.host_name = hostname
        if not (self.args.auth or self.args.plain_only):
            responses = [r for r in responses if not r.startswith("250-AUTH")]
        if self.args.auth_equals:
            responses = ["250-AUTH=LOGIN" if r.startswith("250-AUTH ") else r for r in responses]
        if self.args.pipelining:
            responses.insert(1, "250-PIPELINING")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.args.refuse_mail:
            return "550 5.7.1 Sender refused: authentication required"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.args.refuse_rcpt:
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.refuse_message:
            return "554 5.6.0 Message refused: content rejected"
        login = None
        if session.authenticated and session.auth_data is not None:
            login = session.auth_data.login.decode("utf-8", "replace")
        meta = [("from", envelope.mail_from)]
        meta += [("rcpt", r) for r in envelope.rcpt_tos]
        meta += [("tls", session.ssl is not None), ("login", login),
                 ("port", server.transport.get_extra_info("sockname")[1])]
        meta += read_headers(envelope.original_content)
        self.rec.mail(meta, envelope.original_content)
        return "250 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        if self.args.quit_code:
            return "%d Service closing transmission channel abnormally" % self.args.quit_code
        return "221 Bye"


def recording_smtp(rec, args):
    class RecordingSMTP(SMTP):
        async def push(self, status):
            if not args.split_answers:
                return await super().push(status)
            data = (status if isinstance(status, bytes) else status.encode("utf-8")) + b"\r\n"
            half = max(1, len(data) // 2)
            self._writer.write(data[:half])
            await self._writer.drain()
            await asyncio.sleep(0.02)
            self._writer.write(data[half:])
            await self._writer.drain()

    def wrap(name):
        original = getattr(SMTP, name)

        @functools.wraps(original)
        async def wrapper(self, arg):
            queued = len(getattr(self._reader, "_buffer", b"")) > 0
            rec.append("commands.log", [name[5:], self._tls_protocol is not None,
                                        self.transport.get_extra_info("sockname")[1], arg, queued])
            if name == "smtp_DATA" and args.refuse_data:
                return await self.push("554 5.5.1 Error: no valid recipients")
            return await original(self, arg)
        setattr(RecordingSMTP, name, wrapper)

    for n in dir(SMTP):
        if n.startswith("smtp_"):
            wrap(n)
    return RecordingSMTP


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        c = conn.recv(1)
        if not c:
            break
        line += c
    return line


def misbehave(args, listener):
    conn, _ = listener.accept()
    units = 0

    def sent():
        nonlocal units
        units += 1
        with open(os.path.join(args.dir, "units.tmp"), "w") as f:
            f.write(str(units))
        os.rename(os.path.join(args.dir, "units.tmp"), os.path.join(args.dir, "units"))

    try:
        if args.misbehave == "endless-greeting":
            line = b"220-" + b"x" * 1020 + b"\r\n"
            for _ in range(64 * 1024):
                conn.sendall(line)
                sent()
            conn.sendall(b"220 quorin-test\r\n")
            read_line(conn)
            return
        conn.sendall(b"220 quorin-test\r\n")
        read_line(conn)
        conn.sendall(b"250-quorin-test\r\n250 STARTTLS\r\n")
        read_line(conn)
        conn.sendall(b"220 Ready to start TLS\r\n")
        if args.misbehave == "slow-handshake":
            conn.sendall(b"\x16\x03\x03\x3e\x80")
            stream = conn
            piece = b"\x00"
        else:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*args.certificate)
            stream = context.wrap_socket(conn, server_side=True)
            read_line(stream)
            piece = b"250-slow\r\n"
        for _ in range(100):
            time.sleep(0.2)
            stream.sendall(piece)
            sent()
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", action="store_true", help="offer STARTTLS")
    p.add_argument("--cert-name", default="localhost")
    p.add_argument("--untrusted", action="store_true", help="server certificate from an unknown CA")
    p.add_argument("--auth", action="store_true", help="offer AUTH (LOGIN and PLAIN)")
    p.add_argument("--plain-only", action="store_true", help="offer AUTH PLAIN only")
    p.add_argument("--auth-equals", action="store_true", help="list AUTH only as the old form AUTH=LOGIN")
    p.add_argument("--user", default=None)
    p.add_argument("--password", default=None)
    p.add_argument("--refuse-rcpt", action="append", default=[])
    p.add_argument("--refuse-mail", action="store_true")
    p.add_argument("--refuse-data", action="store_true", help="answer DATA 554")
    p.add_argument("--refuse-message", action="store_true", help="answer the final dot 554")
    p.add_argument("--pipelining", action="store_true", help="list PIPELINING in the EHLO answer")
    p.add_argument("--split-answers", action="store_true", help="each answer in two pieces, 20 ms apart")
    p.add_argument("--quit-code", type=int, default=0)
    p.add_argument("--no-ehlo", action="store_true", help="refuse EHLO, so clients fall back to HELO")
    p.add_argument("--silent", action="store_true", help="accept connections and never answer")
    p.add_argument("--misbehave", choices=["endless-greeting", "slow-handshake", "slow-tls-answer"])
    args = p.parse_args()
    args.refuse_rcpt = [a.lower() for a in args.refuse_rcpt]

    if not ipaddress.ip_address(args.bind).is_loopback:
        sys.exit("loopback addresses only")

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    # Never outlive the test that started the server.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)
    threading.Thread(target=watch_parent, daemon=True).start()

    if args.silent or args.misbehave:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((args.bind, args.port))
        s.listen(16)
        if args.misbehave == "slow-tls-answer":   # ca.pem before the port is told
            args.certificate = make_certificates(args.dir, args.cert_name, False)
        print("PORT %d" % s.getsockname()[1], flush=True)
        if args.misbehave:
            misbehave(args, s)
            while True:
                time.sleep(60)
        held = []
        while True:
            conn, _ = s.accept()
            held.append(conn)   # never answered, never closed

    rec = Recorder(args.dir)
    tls_context = None
    if args.tls:
        pem, key = make_certificates(args.dir, args.cert_name, args.untrusted)
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(pem, key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = ((args.user is None or login == args.user) and
              (args.password is None or password == args.password))
        rec.append("auth.log", [mechanism, login, ok, session.ssl is not None])
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    smtp_class = recording_smtp(rec, args)
    handler = Handler(args, rec)
    kwargs = dict(hostname="quorin-test", tls_context=tls_context, auth_require_tls=False)
    if args.auth or args.plain_only:
        kwargs["authenticator"] = authenticator
        if args.plain_only:
            kwargs["auth_exclude_mechanism"] = ["LOGIN"]
    else:
        kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return smtp_class(handler, loop=loop, **kwargs)

    server = loop.run_until_complete(loop.create_server(factory, host=args.bind, port=args.port))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
