#!/usr/bin/python3
"""Writes the seed corpus of fuzz_riff: small RIFF WAVE files made here."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "fuzz_riff")
os.makedirs(out, exist_ok=True)


def chunk(cid, data, size=None):
    b = cid + struct.pack("<I", len(data) if size is None else size) + data
    return b + (b"\0" if len(data) & 1 else b"")


def fmt(tag, ch, rate, bits):
    by = (bits + 7) // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, ch, rate, rate * ch * by, ch * by, bits))


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def seg(name, start, length, flags=0):
    return struct.pack("<I8sii", 0, name, start, length) + bytes([flags]) * 4


def segt(name, start, length, tier, flags=0):
    return struct.pack("<I32siiHH", 0, name, start, length, tier, flags)


pcm = b"".join(struct.pack("<h", (i * 397) % 65536 - 32768) for i in range(64))
files = {
    "mono16": riff(fmt(1, 1, 16000, 16), chunk(b"data", pcm)),
    "stereo8": riff(fmt(1, 2, 8000, 8), chunk(b"data", bytes(range(40)))),
    "seg": riff(fmt(1, 1, 8000, 16), chunk(b"data", pcm), chunk(b"seg ", seg(b"a", 0, 5) + seg(b"", 0, 0, 1))),
    "segt": riff(fmt(1, 1, 8000, 16), chunk(b"data", pcm),
                 chunk(b"segt", struct.pack("<I", 2) + b"\0" * 16 + b"words".ljust(16, b"\0")
                       + segt(b"x", 1, 4, 0) + segt(b"y", 2, 3, 1))),
    "twodata": riff(fmt(1, 1, 8000, 16), chunk(b"data", pcm[:20]), chunk(b"LIST", b"INFOICMT\3\0\0\0hi\0\0"),
                    chunk(b"data", pcm[20:])),
    "odd8": riff(fmt(1, 1, 8000, 8), chunk(b"data", b"\1\2\3"), chunk(b"seg ", seg(b"q", 0, 3))),
    "extensible": riff(chunk(b"fmt ", struct.pack("<HHIIHHHHIH14s", 0xFFFE, 1, 8000, 16000, 2, 16, 22, 16, 4, 1,
                                                  b"\0" * 14)), chunk(b"data", pcm)),
    "bigsize": riff(fmt(1, 1, 96000, 16), chunk(b"data", pcm, 0xFFFFFFF0)),
}
for name, data in files.items():
    with open(os.path.join(out, name + ".wav"), "wb") as f:
        f.write(data)
