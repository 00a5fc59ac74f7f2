#!/usr/bin/env python3
"""Stand-in catalogue publisher for this platform.

Reads the probe archive on standard input (--from-tar-stdin) and checks that
it is a complete gzip-compressed tar archive. Publishing a camera into the
catalogue is done by the maker's own tools; this stand-in makes no catalogue
entry and says so. It never prints the session token.
"""

import gzip
import io
import sys
import tarfile
import zlib

USAGE = "usage: publish_camera.py --from-tar-stdin  (the probe archive on standard input)"


def check_archive(data):
    """Returns (files, members) of a valid gzip tar archive, or raises ValueError."""
    if not data:
        raise ValueError("no archive on standard input")
    if data[:2] != b"\x1f\x8b":
        raise ValueError("standard input is not gzip data")
    try:
        # Decompressing the whole stream checks its CRC and length, so a cut
        # archive is caught even when its tar headers happen to parse.
        raw = gzip.decompress(data)
    except (OSError, EOFError, zlib.error) as e:
        raise ValueError(f"the gzip data is damaged ({e})") from None
    try:
        with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
            members = tar.getmembers()
            for m in members:
                if m.isfile():
                    f = tar.extractfile(m)
                    if f is None or len(f.read()) != m.size:
                        raise ValueError("an archive member is cut short")
    except tarfile.TarError as e:
        raise ValueError(f"the data is not a tar archive ({e})") from None
    if not members:
        raise ValueError("the archive is empty")
    return sum(1 for m in members if m.isfile()), len(members)


def main(argv):
    if argv[1:] != ["--from-tar-stdin"]:
        print(USAGE, file=sys.stderr)
        return 2
    data = sys.stdin.buffer.read()
    try:
        files, _ = check_archive(data)
    except ValueError as e:
        print(f"publish_camera.py (stand-in): the probe archive is not usable: {e}. Nothing was published.",
              file=sys.stderr)
        return 1
    print(f"publish_camera.py (stand-in): the probe archive is a complete gzip tar ({files} files, {len(data)} bytes).")
    print("Catalogue publishing is done by the maker's own tools; this stand-in made no catalogue entry.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
