#!/bin/sh
# free-port.sh START: the first TCP port from START on that 127.0.0.1 can
# listen on now.
exec python3 - "$1" <<'PY'
import socket, sys
port = int(sys.argv[1])
while True:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            port += 1
            continue
    print(port)
    break
PY
