#!/usr/bin/env python3
"""Writes the damaged copies of the golden containers: reads damage.txt
(name, source container, what to do) and writes damaged/<name>.kz9 from
kz9/<source>.kz9. Each kind of damage is one small edit:
  cut:N       keep the first N bytes (negative: drop the last -N)
  set:AT:V    byte AT (negative: from the end) becomes V
  flip:AT     byte AT is inverted; AT may be "mid" for the middle byte
  zero:-N     the last N bytes become zero
  append:V    one byte V is appended
  frames:K    a framed container keeps its header and first K frames
  backend:S:V the backend byte of stream S becomes V
  body:S      the middle byte of stream S's body is inverted
  method:S:V  the first byte of stream S's body becomes V (of a stored
              "blocks" stream: the method byte of the first block)
(backend and body read the checked stream set of a whole-file container.)
A fourth word ("all") is read by regen.sh, not here."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))


def varint(data, pos):
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def stream(data, wanted):
    """(offset of the backend byte, offset and length of the body)"""
    count, pos = varint(data, 5)
    pos += 4  # the count's CRC-32
    for _ in range(count):
        n, pos = varint(data, pos)
        title = bytes(data[pos:pos + n]).decode()
        pos += n
        backend_at = pos
        length, pos = varint(data, pos + 1)
        pos += 8  # the body's and the head's CRC-32
        if title == wanted:
            return backend_at, pos, length
        pos += length
    sys.exit("no stream " + wanted)


os.makedirs(os.path.join(here, "damaged"), exist_ok=True)
for line in open(os.path.join(here, "damage.txt")):
    line = line.split("#", 1)[0].split()
    if not line:
        continue
    name, source, edit = line[:3]
    data = bytearray(open(os.path.join(here, "kz9", source + ".kz9"), "rb").read())
    kind, *args = edit.split(":")
    if kind == "cut":
        data = data[: int(args[0])]
    elif kind == "set":
        data[int(args[0])] = int(args[1])
    elif kind == "flip":
        at = len(data) // 2 if args[0] == "mid" else int(args[0])
        data[at] ^= 0xFF
    elif kind == "zero":
        data[int(args[0]):] = bytes(-int(args[0]))
    elif kind == "append":
        data.append(int(args[0]))
    elif kind == "backend":
        data[stream(data, args[0])[0]] = int(args[1])
    elif kind == "method":
        data[stream(data, args[0])[1]] = int(args[1])
    elif kind == "body":
        _, at, length = stream(data, args[0])
        data[at + length // 2] ^= 0xFF
    elif kind == "frames":
        _, pos = varint(data, 5)  # the chunk size
        for _ in range(int(args[0])):
            n, pos = varint(data, pos)
            pos += n
        data = data[:pos]
    else:
        sys.exit("unknown damage " + edit)
    open(os.path.join(here, "damaged", name + ".kz9"), "wb").write(bytes(data))
