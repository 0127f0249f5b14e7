#!/usr/bin/env python3
"""Writes the damaged copies of the golden containers: reads damage.txt
(name, source container, what to do) and writes damaged/<name>.kz9 from
kz9/<source>.kz9. Each kind of damage is one small edit:
  cut:N       keep the first N bytes (negative: drop the last -N)
  set:AT:V    byte AT (negative: from the end) becomes V
  flip:AT     byte AT is inverted; AT may be "mid" for the middle byte
  zero:-N     the last N bytes become zero
  append:V    one byte V is appended
  frames:K    a framed container keeps its header and first K frames"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(here, "damaged"), exist_ok=True)
for line in open(os.path.join(here, "damage.txt")):
    line = line.split("#", 1)[0].split()
    if not line:
        continue
    name, source, edit = line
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
    elif kind == "frames":
        def varint(pos):
            value = shift = 0
            while True:
                b = data[pos]
                pos += 1
                value |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    return value, pos
        _, pos = varint(5)  # the chunk size
        for _ in range(int(args[0])):
            n, pos = varint(pos)
            pos += n
        data = data[:pos]
    else:
        sys.exit("unknown damage " + edit)
    open(os.path.join(here, "damaged", name + ".kz9"), "wb").write(bytes(data))
