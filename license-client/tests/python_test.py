"""The Python module against a running server: a seat held in a `with`
block is checked in when the block raises. argv: server address, the
license-server executable (for `status --json`)."""
import json
import subprocess
import sys

import license_client

server, exe = sys.argv[1], sys.argv[2]


def seats_in_use():
    out = subprocess.run([exe, "status", "--server", server, "--json"], check=True, capture_output=True, text=True)
    return sum(doc["seats_in_use"] for doc in json.loads(out.stdout)["licenses"])


class Boom(Exception):
    pass


with license_client.Client(servers=[server]) as client:
    try:
        with client.seat("cad") as seat:
            info = seat.info()
            assert info["license_id"] == "L-1" and info["state"] == "held", info
            assert seats_in_use() == 1
            raise Boom()
    except Boom:
        pass
    assert seats_in_use() == 0, "the seat was not checked in"
    try:
        client.checkout("no-such-product")
        raise AssertionError("checkout of an unknown product succeeded")
    except license_client.InvalidLicenseError as e:
        assert e.code == 6
    held = client.checkout("cad")
    assert seats_in_use() == 1
# close() checked in the seat still held
assert seats_in_use() == 0
held.release()  # the handle is freed; nothing left to check in
print("python ok")
