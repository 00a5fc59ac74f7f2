#!/usr/bin/env python3
"""Opens a sealed file with an X25519 private key and writes the envelope to
standard output. Written apart from the engine, on the Python cryptography
package, to show that a sealed file opens outside this code base.

Usage: open_sealed.py SEALED_FILE PRIVATE_KEY_BASE64
Exit status 0 when the file opened, 1 when it did not, 2 on wrong usage.
"""
import base64
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

MAGIC = b"QUORELPROBE1"
INFO = b"quorel-camera-probe-v1"


def open_sealed(data: bytes, private: X25519PrivateKey) -> bytes:
    if len(data) < 72 or data[:12] != MAGIC:
        raise ValueError("not a sealed file")
    ephemeral = data[12:44]
    nonce = data[44:56]
    mine = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    shared = private.exchange(X25519PublicKey.from_public_bytes(ephemeral))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=ephemeral + mine, info=INFO).derive(shared)
    return AESGCM(key).decrypt(nonce, data[56:], MAGIC)


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    private = X25519PrivateKey.from_private_bytes(base64.b64decode(sys.argv[2]))
    try:
        plain = open_sealed(data, private)
    except (ValueError, InvalidTag) as e:
        print(f"does not open: {e!r}", file=sys.stderr)
        return 1
    sys.stdout.buffer.write(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main())
