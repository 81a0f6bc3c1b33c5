#!/usr/bin/python3
"""A small FTP server for the tests, on 127.0.0.1 and a free port.

Prints the port on stdout once it listens. Ends when it is killed or when its stdin closes, so a
test that dies takes the server with it.
"""

import argparse
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--home", required=True, help="the user's home directory, the server's root")
    p.add_argument("--refuse-stor", action="store_true", help="answer every STOR with 550")
    p.add_argument("--pwd-trailing-slash", action="store_true",
                   help="report the working directory with a slash at its end")
    p.add_argument("--allow-active", action="store_true",
                   help="accept PORT/EPRT to 127.0.0.1; without it only passive mode works")
    p.add_argument("--transcript", help="file that receives every command line (PASS masked)")
    p.add_argument("--verbose", action="store_true", help="log the exchanges on stderr")
    a = p.parse_args()

    logging.basicConfig(level=logging.DEBUG if a.verbose else logging.WARNING, stream=sys.stderr)

    auth = DummyAuthorizer()
    # Without write permission pyftpdlib answers STOR with 550, as a full or locked server would.
    auth.add_user(a.user, a.password, a.home, perm="elr" if a.refuse_stor else "elradfmwMT")

    transcript = open(a.transcript, "a", encoding="utf-8") if a.transcript else None

    class Handler(FTPHandler):
        authorizer = auth
        # Keep the tests' failures quick: no pause after a wrong password.
        auth_failed_timeout = 0

        def pre_process_command(self, line, cmd, arg):
            if transcript is not None:
                transcript.write(("PASS ******" if cmd == "PASS" else line) + "\n")
                transcript.flush()
            return super().pre_process_command(line, cmd, arg)

        def ftp_PWD(self, line):
            if not a.pwd_trailing_slash:
                return super().ftp_PWD(line)
            cwd = self.fs.cwd.rstrip("/") + "/"
            self.respond('257 "%s" is the current directory.' % cwd.replace('"', '""'))

        def _make_eport(self, ip, port):
            if not a.allow_active or ip != "127.0.0.1":
                self.respond("501 Active mode is not allowed here.")
                return
            return super()._make_eport(ip, port)

    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.address[1], flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
