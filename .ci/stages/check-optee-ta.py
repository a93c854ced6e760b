#!/usr/bin/env python3
"""Checks that files are signed OP-TEE TA images, as OP-TEE's loader reads them.

    check-optee-ta.py FILE.ta...

Each FILE must be named <uuid>.ta and begin with OP-TEE's signed header (struct shdr):
magic 0x4f545348 ("HSTO" little-endian), an image type of a TA (1 signed, 2 signed and
encrypted), a SHA-256 digest and a signature; then the TA's UUID, which must be the one in
the file name (the loader finds a TA by its file name and refuses a UUID that differs), its
version, and the image, exactly as long as the header says. A plain image must be a 32-bit
ARM ELF file (the ARM32 dev kit's). The signature itself is checked with the dev kit's
scripts/sign_encrypt.py verify, which knows the key. Exit status 0 if all pass.
"""
import struct
import sys
import uuid
from pathlib import Path

SHDR_MAGIC = 0x4F545348
SHDR = struct.Struct("<IIIIHH")  # magic, img_type, img_size, algo, hash_size, sig_size
SHDR_BOOTSTRAP_TA = 1
SHDR_ENCRYPTED_TA = 2
EHDR = struct.Struct("<IIHH")  # enc_algo, flags, nonce_size, tag_size
SHA256_SIZE = 32
EM_ARM = 40


def check(path: Path) -> str:
    data = path.read_bytes()
    if path.suffix != ".ta":
        raise ValueError("not named <uuid>.ta")
    expected_uuid = uuid.UUID(path.stem)
    if len(data) < SHDR.size:
        raise ValueError(f"{len(data)} bytes: shorter than the signed header")
    magic, img_type, img_size, algo, hash_size, sig_size = SHDR.unpack_from(data)
    if magic != SHDR_MAGIC:
        raise ValueError(f"magic 0x{magic:08x}, not 0x{SHDR_MAGIC:08x} (HSTO)")
    if img_type not in (SHDR_BOOTSTRAP_TA, SHDR_ENCRYPTED_TA):
        raise ValueError(f"image type {img_type}: not a TA")
    if hash_size != SHA256_SIZE or sig_size == 0:
        raise ValueError(f"digest of {hash_size} B, signature of {sig_size} B")
    offset = SHDR.size + hash_size + sig_size
    ta_uuid = uuid.UUID(bytes=data[offset:offset + 16])
    (version,) = struct.unpack_from("<I", data, offset + 16)
    offset += 20
    if ta_uuid != expected_uuid:
        raise ValueError(f"header names TA {ta_uuid}, the file name {expected_uuid}")
    if img_type == SHDR_ENCRYPTED_TA:
        _, _, nonce_size, tag_size = EHDR.unpack_from(data, offset)
        offset += EHDR.size + nonce_size + tag_size
    image = data[offset:]
    if len(image) != img_size:
        raise ValueError(f"image of {len(image)} B, the header says {img_size} B")
    if img_type == SHDR_BOOTSTRAP_TA:
        if image[:4] != b"\x7fELF" or image[4] != 1:
            raise ValueError("the image is not a 32-bit ELF file")
        (machine,) = struct.unpack_from("<H", image, 18)
        if machine != EM_ARM:
            raise ValueError(f"the image is for ELF machine {machine}, not ARM")
    kind = "signed" if img_type == SHDR_BOOTSTRAP_TA else "signed and encrypted"
    return f"{kind} TA {ta_uuid}, version {version}, {img_size} B image, algo 0x{algo:08x}"


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = False
    for name in sys.argv[1:]:
        try:
            print(f"{name}: {check(Path(name))}")
        except (OSError, ValueError, struct.error) as error:
            print(f"{name}: {error}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
