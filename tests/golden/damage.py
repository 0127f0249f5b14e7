#!/usr/bin/env python3
"""Writes the damaged copies of the golden containers: reads damage.txt
(name, source container, what to do) and writes damaged/<name>.kz9 from
kz9/<source>.kz9. Each kind of damage is one small edit:
  cut:N       keep the first N bytes
  set:AT:V    byte AT (negative: from the end) becomes V
  flip:AT     byte AT is inverted; AT may be "mid" for the middle byte"""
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
    else:
        sys.exit("unknown damage " + edit)
    open(os.path.join(here, "damaged", name + ".kz9"), "wb").write(bytes(data))
