#!/usr/bin/python3
"""The baseline of the dispatch benchmark: a plain dispatcher, as little as a
mail queue needs. It selects the pending rows of MAIL, then per mail makes one
SMTP session (smtplib) and one UPDATE ... SET STATUS = 2 with autocommit
(pymysql). No RSET, no channel, no log line, no settings read.

  plain_dispatcher.py --socket PATH --user U --database D [--password P]

Prints one line: "mails N seconds S cpu C maxrss_kb M" (the time from the
select to the last update; the process's CPU and peak memory)."""

import argparse
import resource
import smtplib
import sys
import time

import pymysql


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--socket", required=True)
    p.add_argument("--user", default="root")
    p.add_argument("--password", default="")
    p.add_argument("--database", required=True)
    args = p.parse_args()

    db = pymysql.connect(unix_socket=args.socket, user=args.user, password=args.password,
                         database=args.database, autocommit=True)
    cur = db.cursor()
    start = time.monotonic()
    cur.execute("SELECT IDMAIL, SENDER, RECEIVER, SUBJECT, BODY, FL_STR_SERVER, fl_int_port "
                "FROM MAIL WHERE STATUS = 1 ORDER BY IDMAIL")
    sent = 0
    for idmail, sender, receiver, subject, body, server, port in cur.fetchall():
        message = ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\n%s" % (sender, receiver, subject, body))
        with smtplib.SMTP(server.strip(), int(port)) as smtp:
            smtp.sendmail(sender, [receiver], message.encode("utf-8"))
        cur.execute("UPDATE MAIL SET STATUS = 2 WHERE IDMAIL = %s", (idmail,))
        sent += 1
    seconds = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print("mails %d seconds %.6f cpu %.6f maxrss_kb %d" % (sent, seconds, usage.ru_utime + usage.ru_stime,
                                                           usage.ru_maxrss))
    return 0


if __name__ == "__main__":
    sys.exit(main())
