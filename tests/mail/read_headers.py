#!/usr/bin/python3
"""Reads a mail's headers as mail readers do, for the sending tests.

Usage: read_headers.py FILE. Prints one line per value, "key <tab> hex of its
UTF-8 text" (so that tabs and blank runs come through as they are):
  subject        the subject, read by the email package (policy.default)
  from, reply-to, to
                 one line per address: "Display <address>" or the address alone
  word-error     an encoded word that does not decode on its own, as base64
                 holding whole UTF-8 characters (RFC 2047 section 5: readers
                 may decode each word apart from its neighbours)
  words          the words of the subject, of "From" and of "Reply-To", each
                 decoded on its own and joined as RFC 2047 joins adjacent ones
                 (key "words-subject", "words-from", "words-reply-to")
"""

import base64
import binascii
import email
import email.policy
import re
import sys

WORD = re.compile(r"=\?([^?\s]+)\?([bBqQ])\?([^?\s]*)\?=")


def put(key, text):
    print("%s\t%s" % (key, text.encode("utf-8", "surrogateescape").hex()))


def unfolded(raw, name):
    """The raw text of the header field of that name, unfolded."""
    head = raw.split(b"\r\n\r\n", 1)[0].split(b"\n\n", 1)[0].decode("ascii")
    lines = head.replace("\r\n", "\n").split("\n")
    out = None
    for line in lines:
        if line[:1] in (" ", "\t"):
            if out is not None:
                out += line
            continue
        if out is not None:
            return out
        if line.lower().startswith(name.lower() + ":"):
            out = line[len(name) + 1:]
    return out


def words_joined(value):
    """Each encoded word decoded on its own; blanks between adjacent words dropped."""
    out, last, prev_word = [], 0, False
    for m in WORD.finditer(value):
        between = value[last:m.start()]
        if not (prev_word and between.strip(" \t") == ""):
            out.append(between)
        charset, encoding, text = m.groups()
        try:
            if encoding.upper() != "B" or charset.upper() != "UTF-8":
                raise ValueError("not UTF-8 base64")
            out.append(base64.b64decode(text, validate=True).decode("utf-8", "strict"))
        except (ValueError, binascii.Error, UnicodeDecodeError) as e:
            put("word-error", "%s: %s" % (m.group(0), e))
            out.append("\ufffd")
        last, prev_word = m.end(), True
    out.append(value[last:])
    return "".join(out)


def main():
    raw = open(sys.argv[1], "rb").read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    put("subject", str(msg["subject"]) if msg["subject"] is not None else "")
    for name in ("from", "reply-to", "to"):
        header = msg[name]
        for a in (header.addresses if header is not None else ()):
            put(name, "%s <%s>" % (a.display_name, a.addr_spec) if a.display_name else a.addr_spec)
    for name in ("subject", "from", "reply-to"):
        value = unfolded(raw, name)
        if value is not None:
            put("words-" + name, words_joined(value))


main()
