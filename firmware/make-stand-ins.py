#!/usr/bin/env python3
"""Regenerates the two stand-in images in this folder.

Each image is exactly 163,840 bytes: a readable marker at the front, then a xorshift32 stream
with a seed of its own, so that every chunk of every block differs from every other and a byte
sent to the wrong place is caught by a byte-for-byte comparison.
"""
import pathlib

IMAGE_SIZE = 163840


def stand_in(revision: str, seed: int) -> bytes:
    marker = f"KALD12 STAND-IN IMAGE hw {revision} - NOT REAL FIRMWARE\n".encode()
    out = bytearray(marker)
    state = seed
    while len(out) < IMAGE_SIZE:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out += state.to_bytes(4, "little")
    return bytes(out[:IMAGE_SIZE])


here = pathlib.Path(__file__).resolve().parent
(here / "image_hw_1_1.bin").write_bytes(stand_in("1.1", 0x11011101))
(here / "image_hw_1_2.bin").write_bytes(stand_in("1.2", 0x12021202))
